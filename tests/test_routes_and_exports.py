import json
import types

import numpy as np
import pytest

from vorn.field.geometry import GeometryCollectionRGJ, LineStringRGJ, MultiLineStringRGJ, MultiPointRGJ, PointRGJ
from vorn.field.perilmap import PerilMap
from vorn.fn import interpolate_along_route


# ---- sampling routes -----------------------------------------------------------------


def test_samples_are_evenly_spaced_along_the_route():
    route = np.array([[0.0, 0.0], [3.0, 0.0], [3.0, 4.0], [3.0, 4.0], [0.0, 4.0]])
    samples, step, count = interpolate_along_route(route, step=0.5, return_step_n=True)
    assert count == 21 and step == pytest.approx(0.5) and samples.shape == (21, 2)
    np.testing.assert_array_equal(samples[[0, -1]], route[[0, -1]])
    np.testing.assert_allclose(np.hypot(*np.diff(samples, axis=0).T), 0.5, rtol=1e-12)
    np.testing.assert_allclose(samples[6], [3.0, 0.0])
    # the count rounds length / step; the step used then fits exactly
    s, used, n = interpolate_along_route([[0, 0], [1, 0]], step=0.3, return_step_n=True)
    assert n == 4 and used == pytest.approx(1 / 3)
    s, used, n = interpolate_along_route([[0, 0], [1, 0]], n=5, return_step_n=True)
    assert n == 5 and used == 0.25
    np.testing.assert_allclose(s[:, 0], [0, 0.25, 0.5, 0.75, 1])
    assert interpolate_along_route([[0, 0], [0.01, 0]], step=1.0).shape == (2, 2)


@pytest.mark.parametrize("route", [[[2.0, 3.0]], [[1, 1], [1, 1], [1, 1]], [2.0, 3.0]])
def test_degenerate_routes_give_one_point(route):
    samples, step, count = interpolate_along_route(route, step=0.1, n=7, return_step_n=True)
    assert count == 1 and step == 0.0
    np.testing.assert_array_equal(samples, np.atleast_2d(route)[:1])


@pytest.mark.parametrize(
    "kwargs, match",
    [
        (dict(route=[[0, 0], [1, 1]], n=1), "n must be"),
        (dict(route=[[0, 0], [1, 1]], step=0), "step must be"),
        (dict(route=[[0, 0], [1, 1]], step=-1), "step must be"),
        (dict(route=[[0, 0], [1, 1]], step=np.nan), "step must be"),
        (dict(route=[[0, 0], [np.inf, 1]]), "finite"),
        (dict(route=np.zeros((0, 2))), "at least one vertex"),
        (dict(route=[[0, 0, 0]]), "route"),
        (dict(route=[[0, 0], [1e9, 0]], step=1e-3), "samples"),
    ],
)
def test_sampling_rejects_bad_input(kwargs, match):
    with pytest.raises(ValueError, match=match):
        interpolate_along_route(**kwargs)


def test_a_million_samples():
    samples = interpolate_along_route([[0, 0], [500, 0], [500, 500]], step=0.001)
    assert samples.shape == (1_000_001, 2)


# ---- route estimates ----------------------------------------------------------------


@pytest.fixture
def field():
    return PerilMap([PointRGJ([5, 0]), LineStringRGJ([[0, 3], [10, 3]], [[0.5, 0], [0, 0.5]])])


def test_route_estimates(field):
    route = [[0, 0], [10, 0]]
    samples, step, _ = interpolate_along_route(np.array(route), step=0.01, return_step_n=True)
    risk = field.eval(samples)
    assert field.estimate_route_highest_risk(route) == risk.max()
    assert field.estimate_route_area(route, step=0.01) == pytest.approx(risk.sum() * step)
    # n > 0 leaves out the last sample; the area scales with the step actually used
    s, used, _ = interpolate_along_route(np.array(route), n=7, return_step_n=True)
    assert field.estimate_route_area(route, n=7) == pytest.approx(field.eval(s[:-1]).sum() * used)
    # the highest risk sees the whole route, its end included
    assert field.estimate_route_highest_risk(route, n=7) == field.eval(s).max()
    squared = field.estimate_route_area(route, step=0.01, scale_transform=lambda r: r**2)
    assert squared == pytest.approx((risk**2).sum() * step)
    assert field.estimate_route_highest_risk(route, scale_transform=np.sqrt) == pytest.approx(np.sqrt(risk.max()))
    tree = PerilMap(field.rgjs, minimum_cell_size=...)
    assert abs(tree.estimate_route_highest_risk(route) - risk.max()) <= 0.01


def test_a_route_ending_on_a_hazard_is_not_safe():
    f = PerilMap([PointRGJ([1, 0])])
    assert f.estimate_route_highest_risk([[0, 0], [1, 0]], n=2) == 1.0
    assert f.estimate_route_area([[0, 0], [1, 0]], n=2) == pytest.approx(np.exp(-1.0))


def test_route_estimate_errors(field):
    with pytest.raises(ValueError):
        field.estimate_route_area([[0, 0], [np.nan, 1]])
    # with n > 0 the area leaves the last sample out, the highest risk does not
    assert field.estimate_route_highest_risk([[1, 1]], n=3) == field.eval([1, 1])[0]
    assert field.estimate_route_area([[1, 1]], n=3) == 0.0
    with pytest.raises(ValueError):
        field.estimate_route_area([[0, 0], [1, 1]], step=0)


# ---- raster ------------------------------------------------------------------------------


def test_to_image_grid_and_extent():
    f = PerilMap([PointRGJ([0, 0])], center_point=[0, 0], size=[2, 1])
    image, extent = f.to_image(resolution=200)
    assert image.shape == (100, 200) and extent == [-1.0, 1.0, -0.5, 0.5]
    assert all(type(v) is float for v in extent)
    xs, ys = np.linspace(-1, 1, 200), np.linspace(0.5, -0.5, 100)
    np.testing.assert_array_equal(image[0], f.eval(np.column_stack([xs, np.full(200, 0.5)])))
    np.testing.assert_array_equal(image[-1], f.eval(np.column_stack([xs, np.full(200, -0.5)])))
    np.testing.assert_array_equal(image[:, 7], f.eval(np.column_stack([np.full(100, xs[7]), ys])))
    image, extent = f.to_image(resolution=20, margin=0.5)
    assert extent == [-1.5, 1.5, -1.0, 1.0] and image.shape == (13, 20)
    bare = f.to_image(resolution=10, return_extent=False)
    assert isinstance(bare, np.ndarray) and bare.shape == (5, 10)
    image, _ = f.to_image(8, center_point=[10, 10], size=[4, 4])
    assert image.shape == (8, 8) and image.max() < 1e-20
    # a very flat rectangle still gives one row (at its top edge)
    image, extent = f.to_image(resolution=10, size=[100, 1])
    assert image.shape == (1, 10) and extent == [-50.0, 50.0, -0.5, 0.5]
    np.testing.assert_array_equal(image[0], f.eval(np.column_stack([np.linspace(-50, 50, 10), np.full(10, 0.5)])))


def test_to_image_of_zero_width_is_a_division_by_zero():
    f = PerilMap([PointRGJ([0, 0])], center_point=[0, 0], size=[2, 2])
    for exc in (ZeroDivisionError, ValueError):
        with pytest.raises(exc, match="zero width"):
            f.to_image(size=[0, 1])


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        (dict(resolution=0), ValueError, "resolution"),
        (dict(resolution=2.5), TypeError, "resolution"),
        (dict(resolution=True), TypeError, "resolution"),
        (dict(size=[0, 1]), ValueError, "zero width"),
        (dict(size=[1, np.inf]), ValueError, "finite"),
        (dict(resolution=10**6, size=[1, 1000]), ValueError, "too large"),
    ],
)
def test_to_image_rejects_bad_input(kwargs, exc, match):
    f = PerilMap([PointRGJ([0, 0])], center_point=[0, 0], size=[2, 2])
    with pytest.raises(exc, match=match):
        f.to_image(**kwargs)


def test_to_image_needs_a_frame():
    f = PerilMap()
    with pytest.raises(RuntimeError, match="Center point for field has not been defined"):
        f.to_image()
    f.center_point = [0, 0]
    with pytest.raises(RuntimeError, match="Size of field has not been defined"):
        f.to_image()


def test_raster_through_the_quadtree():
    rng = np.random.default_rng(0)
    geoms = [PointRGJ(c) for c in rng.uniform(0, 100, size=(300, 2))]
    direct, tree = PerilMap(geoms), PerilMap(geoms, minimum_cell_size=...)
    a, ext_a = direct.to_image(120)
    b, ext_b = tree.to_image(120, max_depth=8)
    assert ext_a == ext_b and np.all(np.abs(a - b) <= 0.01)


# ---- GeoJSON export -------------------------------------------------------------------


def every_type():
    return [
        PointRGJ([0, 0], properties={"name": "buoy"}),
        MultiPointRGJ([[1, 1], [2, 2]]),
        LineStringRGJ([[0, 0], [3, 1]]),
        MultiLineStringRGJ([[(0, 0), (1, 0)], [(2, 2), (3, 3)]]),
        GeometryCollectionRGJ([{"type": "Point", "coordinates": [5, 5]},
                               {"type": "LineString", "coordinates": [[5, 6], [6, 6]]}]),
    ]


def test_feature_collection():
    assert PerilMap().toRGeoJSON() == {"type": "FeatureCollection", "_version_": "2D", "features": []}
    geoms = every_type()
    f = PerilMap(geoms, extra_info={"name": "harbour", "bbox": [9, 9, 9, 9]})
    doc = f.toRGeoJSON()
    assert list(doc)[:3] == ["type", "_version_", "features"]
    assert doc["features"] == [g.toRGeoJSON() for g in geoms]
    assert doc["name"] == "harbour" and doc["bbox"] == [9, 9, 9, 9]
    assert json.loads(json.dumps(doc)) == doc
    boxed = f.toRGeoJSON(return_bbox=True)
    x0, x1, y0, y1 = f.get_extent()
    assert boxed["bbox"] == [x0, y0, x1, y1]
    assert PerilMap(extra_info={"type": "X"}).toRGeoJSON()["type"] == "X"
    bad = PerilMap()
    bad.extra_info = None
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        bad.toRGeoJSON()


@pytest.mark.parametrize("extra", [[("name", "x")], "ab", 5, None])
def test_export_needs_extra_info_to_be_a_mapping(extra):
    f = PerilMap([PointRGJ([0, 0])])
    f.extra_info = extra
    with pytest.raises(TypeError, match="must be a mapping"):
        f.toRGeoJSON()


def test_export_merges_any_mapping():
    f = PerilMap(extra_info=types.MappingProxyType({"name": "x"}))
    assert f.toRGeoJSON()["name"] == "x"


def test_geo_interface():
    f = PerilMap(every_type())
    a, b = f.__geo_interface__, f.__geo_interface__
    assert a == b and a is not b and a == f.toRGeoJSON()
    with pytest.raises(AttributeError):
        f.__geo_interface__ = {}
    shapely = pytest.importorskip("shapely.geometry")
    for feature in a["features"]:
        shape = shapely.shape(feature["geometry"])
        assert shape.geom_type == feature["geometry"]["type"] and shape.is_valid
