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
