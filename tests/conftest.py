import numpy as np
import pytest

from vorn.field.geometry import MultiPointRGJ, PointRGJ
from vorn.field.perilmap import PerilMap


@pytest.fixture
def aniso():
    """An anisotropic, non-symmetric repulsion with positive definite symmetric part."""
    return np.array([[2.0, 0.3], [-0.1, 0.5]])


@pytest.fixture(params=["direct", "tree"])
def on_route(request):
    """make(geoms, **options) builds a field whose queries take the direct
    route or the quadtree route (a tree whose cell size the tree picks)."""

    def make(geoms=(), **options):
        if request.param == "tree":
            options.setdefault("minimum_cell_size", ...)
        return PerilMap(list(geoms), **options)

    return make


@pytest.fixture
def three_geoms():
    return [PointRGJ([0, 0]), PointRGJ([2, 1]), MultiPointRGJ([[3, -1], [4, 0]])]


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
