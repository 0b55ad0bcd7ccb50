import numpy as np
import pytest

from vorn.field.geometry import MultiPointRGJ, PointRGJ


def brute_point_d2(x, parts, metric):
    """Squared distance of each row of x to the nearest row of parts under metric."""
    x = np.atleast_2d(np.asarray(x, float))
    parts = np.atleast_2d(np.asarray(parts, float))
    d = x[:, None, :] - parts[None, :, :]
    return np.einsum("npi,ij,npj->np", d, np.asarray(metric, float), d).min(axis=1)


@pytest.fixture
def aniso():
    """An anisotropic, non-symmetric repulsion with positive definite symmetric part."""
    return np.array([[2.0, 0.3], [-0.1, 0.5]])


@pytest.fixture
def three_geoms():
    return [PointRGJ([0, 0]), PointRGJ([2, 1]), MultiPointRGJ([[3, -1], [4, 0]])]


def scattered_field_geoms(n, seed=0, side=30.0):
    """Points and multipoints with random anisotropic repulsions."""
    from vorn.field.geometry import MultiPointRGJ, PointRGJ

    rng = np.random.default_rng(seed)
    geoms = []
    for i in range(n):
        a = rng.uniform(0.3, 2.0)
        b = rng.uniform(0.3, 2.0)
        c = rng.uniform(-0.3, 0.3) * np.sqrt(a * b)
        rep = np.array([[a, c], [c, b]])
        if i % 3 == 2:
            geoms.append(MultiPointRGJ(rng.uniform(0, side, size=(3, 2)), rep))
        else:
            geoms.append(PointRGJ(rng.uniform(0, side, size=2), rep))
    return geoms


def tree_nodes(node):
    """All nodes of a quadtree, depth first."""
    out = [node]
    for child in node.children:
        if child is not None:
            out.extend(tree_nodes(child))
    return out


# Property tests: a bounded, reproducible number of examples so that CI stays
# fast and gives the same verdict every run.
try:
    from hypothesis import HealthCheck, settings

    settings.register_profile(
        "vorn",
        max_examples=40,
        deadline=None,
        derandomize=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )
    settings.load_profile("vorn")
except ImportError:  # the property tests skip themselves
    pass
