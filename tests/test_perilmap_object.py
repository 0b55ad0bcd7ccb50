import gc
import warnings
import weakref

import numpy as np
import pytest

from helpers import assert_exits_without_leaks
from vorn.field.geometry import MultiPointRGJ, PointRGJ
from vorn.field.perilmap import PerilMap


def point_dict(x, y, **extra):
    return {"type": "Point", "coordinates": [x, y], "repulsion": [[1, 0], [0, 1]], **extra}


def test_empty_field_defaults():
    f = PerilMap()
    assert len(f) == 0 and f.rgjs == []
    assert f.bbox.dtype == object and f.bbox.shape == (2, 2) and all(v is None for v in f.bbox.flat)
    assert f.center_point is None and f.size is None and f.quadtree is None
    assert f.extra_info == {} and f.minimum_cell_size is None
    assert f.risk_epsilon == 0.01 and f.conservative_tol == 0.05 and f.conservative is False
    assert f.maximum_cell_size == np.inf
    assert PerilMap.__doc__.startswith("PerilMap: a collection of RGJ geometries")


def test_attribute_rules():
    f = PerilMap()
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        f.rgjs = (1, 2)
    f.rgjs = None
    for op in (len, lambda f: f[0], list):
        with pytest.raises(TypeError):
            op(f)
    del f.rgjs
    assert f.rgjs is None
    for name in ("center_point", "size", "bbox", "extra_info", "quadtree",
                 "minimum_cell_size", "maximum_cell_size"):
        setattr(f, name, "anything")
        assert getattr(f, name) == "anything"
        delattr(f, name)
        assert getattr(f, name) is None
    for name in ("risk_epsilon", "conservative_tol", "conservative"):
        with pytest.raises(NotImplementedError, match="__del__"):
            delattr(f, name)
    f.risk_epsilon = np.float32(0.5)
    assert type(f.risk_epsilon) is float and f.risk_epsilon == 0.5
    # converted as float() converts: numeric text too
    f.conservative_tol = "0.25"
    assert f.conservative_tol == 0.25
    with pytest.raises(ValueError):
        f.conservative_tol = "x"
    with pytest.raises(TypeError):
        f.risk_epsilon = [0.5]
    f.conservative = [1]
    assert f.conservative is True
    f.conservative = None
    assert f.conservative is False
    with pytest.raises(AttributeError):
        f.not_an_attribute = 1


def test_indexing(three_geoms):
    f = PerilMap(three_geoms)
    g0, g1, g2 = three_geoms
    assert f[-1] is g2 and f[np.int64(0)] is g0 and f[True] is g1
    assert f[[2, 0, 2]] == [g2, g0, g2] and f[np.array([1])] == [g1]
    assert f[(x for x in [1.9])] == [g1]  # elements go through int()
    with pytest.raises(IndexError):
        f[3]
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        assert f[1:3] is None and f["a"] is None and f[1.5] is None
    assert [str(x.message) for x in w] == [
        "Object of type <class 'slice'> not supported",
        "Object of type <class 'str'> not supported",
        "Object of type <class 'float'> not supported",
    ]


def test_iteration(three_geoms):
    f = PerilMap(three_geoms)
    assert list(f) == f.rgjs
    assert sum(1 for a in f for b in f) == 9  # nested loops see every pair
    for g in f:
        break
    assert next(iter(f)) is three_geoms[0]
    # the field's own cursor, reset by iter()
    iter(f)
    assert [next(f), next(f), next(f)] == three_geoms
    with pytest.raises(StopIteration):
        next(f)
    # geometries appended during a loop are visited
    seen = []
    for g in f:
        seen.append(g)
        if len(f) < 4:
            f.addRGJ(PointRGJ([9, 9]))
    assert len(seen) == 4


def test_frame_from_geometry_boxes():
    f = PerilMap([MultiPointRGJ([[0, 0], [1, 1]]), MultiPointRGJ([[2, -1], [3, 0]])])
    np.testing.assert_array_equal(f.reload_bbox(), [[0, -1], [3, 1]])
    centre, size = f.__calculate_center_point__(True)
    np.testing.assert_array_equal(centre, [1.5, 0])
    np.testing.assert_array_equal(size, [3, 2])
    np.testing.assert_array_equal(f.reload_center_point(recal_size=True), [1.5, 0])
    np.testing.assert_array_equal(f.size, [3.0, 3.0])
    assert PerilMap().reload_bbox().dtype == object
    with pytest.raises(TypeError):
        PerilMap().__calculate_center_point__()


def test_set_bbox_and_extent():
    f = PerilMap()
    f.set_bbox(0, 0, 4, 2)
    np.testing.assert_array_equal(f.center_point, [2.0, 1.0])
    np.testing.assert_array_equal(f.size, [4, 2])
    assert f.get_extent() == [0.0, 4.0, 0.0, 2.0]
    assert f.get_extent(1) == [-1.0, 5.0, -1.0, 3.0]
    with pytest.raises(TypeError):
        PerilMap().get_extent()


def test_reload_center_point_toggle(three_geoms):
    f = PerilMap(three_geoms)
    centre, size = f.center_point.copy(), f.size.copy()
    np.testing.assert_array_equal(f.reload_center_point(False), centre)
    f.addRGJ(PointRGJ([100, 100]))
    np.testing.assert_array_equal(f.center_point, centre)  # no longer follows the box
    np.testing.assert_array_equal(f.size, size)
    np.testing.assert_array_equal(f.bbox, [[0, -1], [100, 100]])


def test_set_all_repulsion(three_geoms):
    f = PerilMap(three_geoms)
    f.set_all_repulsion([[2, 0], [0, 2]])
    for g in f:
        np.testing.assert_array_equal(g.repulsion, [[2, 0], [0, 2]])
    with pytest.raises(ValueError, match="positive definite"):
        f.set_all_repulsion([[1, 0], [0, -1]])
    for g in f:  # nothing changed by the rejected call
        np.testing.assert_array_equal(g.repulsion, [[2, 0], [0, 2]])


def test_set_all_repulsion_restores_on_failure_midway(three_geoms):
    class Picky(PointRGJ):
        def set_repulsion(self, new):
            raise RuntimeError("no")

    f = PerilMap(three_geoms + [Picky([0, 0])])
    with pytest.raises(RuntimeError):
        f.set_all_repulsion(np.eye(2) * 3)
    for g in three_geoms:
        np.testing.assert_array_equal(g.repulsion, np.eye(2))


def test_constructor_frame(three_geoms):
    f = PerilMap(three_geoms)
    np.testing.assert_array_equal(f.bbox, [[0, -1], [4, 1]])
    np.testing.assert_array_equal(f.center_point, [2, 0])
    np.testing.assert_array_equal(f.size, [4, 4])
    g = PerilMap([PointRGJ([1, 3])], center_point=[0, 0])
    np.testing.assert_array_equal(g.size, [6, 6])  # twice the farthest box coordinate
    g.addRGJ(PointRGJ([5, 5]))
    np.testing.assert_array_equal(g.center_point, [0, 0])  # a given centre stays


@pytest.mark.parametrize(
    "size, expected", [(3, [3.0, 3.0]), ([2, 5], [2.0, 5.0]), (np.array(4.0), [4.0])]
)
def test_constructor_size(size, expected):
    s = PerilMap(size=size).size
    assert s.dtype == np.float64
    np.testing.assert_array_equal(s, expected)


def test_constructor_with_properties():
    f = PerilMap([point_dict(0, 0), point_dict(1, 1)], properties=[{"a": 1}, {"b": 2}])
    assert [g.properties for g in f] == [{"a": 1}, {"b": 2}]
    # ignored when the entries already are geometries
    g = PerilMap([PointRGJ([0, 0], properties={"own": 1})], properties=[{"x": 1}, {"y": 2}])
    assert g[0].properties == {"own": 1}
    with pytest.raises(ValueError, match="1 entries but rgjs has 2"):
        PerilMap([point_dict(0, 0), point_dict(1, 1)], properties=[{}])


def test_constructor_accepts_any_iterable_and_rejects_others(three_geoms):
    assert len(PerilMap(g for g in three_geoms)) == 3
    assert len(PerilMap(PerilMap(three_geoms))) == 3
    with pytest.raises(TypeError, match="rgjs"):
        PerilMap(5)
    with pytest.raises(ValueError):
        PerilMap(risk_epsilon="x")
    with pytest.raises(TypeError):
        PerilMap(three_geoms, unknown=1)


def test_new_rgj_and_add_rgj():
    f = PerilMap()
    assert f.addRGJ(point_dict(1, 2), properties={"name": "a"}) == [0]
    assert isinstance(f[0], PointRGJ) and f[0].properties == {"name": "a"}
    # an empty field without a centre takes its box and centre from the first geometry
    np.testing.assert_array_equal(f.bbox, [[1, 2], [1, 2]])
    np.testing.assert_array_equal(f.center_point, [1, 2])
    assert f.size is None
    # a dictionary's own properties are used when none are given ...
    f.addRGJ(point_dict(0, 0, properties={"own": 1}))
    assert f[1].properties == {"own": 1}
    # ... and giving both is a keyword given twice
    with pytest.raises(TypeError, match="multiple values for keyword argument 'properties'"):
        f.addRGJ(point_dict(0, 0, properties={}), properties={"name": "a"})
    g = PointRGJ([5, 5])
    assert f._new_rgj(g, properties={"ignored": 1}) is g and g.properties == {}
    # a whole Feature (as toRGeoJSON writes it) is accepted too
    f.addRGJ(g.toRGeoJSON())
    np.testing.assert_array_equal(f[-1].coordinates, [5, 5])


@pytest.mark.parametrize(
    "entry, message",
    [
        ({"type": "Nope"}, "No RGJ class found for type Nope"),
        (42, "RGJ must be an RGJGeometry."),
        (None, "RGJ must be an RGJGeometry."),
        ({"coordinates": [0, 0]}, "RGJ must be an RGJGeometry."),
        ({"type": ["Point"]}, "No RGJ class found for type"),
    ],
)
def test_add_rgj_rejects_unknown_entries(entry, message):
    f = PerilMap([PointRGJ([0, 0])])
    with pytest.raises(ValueError, match=message):
        f.addRGJ(entry)
    assert len(f) == 1


def test_add_rgj_without_box_reload_keeps_box():
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([2, 2])])
    f.addRGJ(PointRGJ([10, 10]), reload_bbox=False)
    np.testing.assert_array_equal(f.bbox, [[0, 0], [2, 2]])
    np.testing.assert_array_equal(f.center_point, [1, 1])  # recomputed from the old box
    empty = PerilMap()
    assert empty.addRGJ(PointRGJ([1, 1]), reload_bbox=False) == [0]
    assert empty.center_point is None


def test_add_field(three_geoms):
    f = PerilMap([PointRGJ([0, 0])])
    other = PerilMap(three_geoms)
    np.testing.assert_array_equal(f.addField(other), [1, 2, 3])
    assert f.rgjs[1:] == three_geoms and len(other) == 3
    np.testing.assert_array_equal(f.addField([point_dict(7, 7)]), [4])
    np.testing.assert_array_equal(f.bbox, [[0, -1], [7, 7]])
    # adding a field to itself adds each geometry once
    n = len(f)
    np.testing.assert_array_equal(f.addField(f), np.arange(n, 2 * n))
    assert f.rgjs[n:] == f.rgjs[:n]


def test_failed_additions_leave_the_field_unchanged(three_geoms):
    f = PerilMap(three_geoms)
    before = (list(f.rgjs), f.bbox.copy(), f.center_point.copy())
    bad = [point_dict(5, 5), {"type": "Point", "coordinates": [np.nan, 0]}]
    with pytest.raises(ValueError):
        f.addField(bad)
    with pytest.raises(ValueError):
        f.addRGJ({"type": "MultiPoint", "coordinates": []})
    with pytest.raises(np.linalg.LinAlgError):
        f.addRGJ(point_dict(0, 0) | {"repulsion": [[0, 0], [0, 0]]})
    assert f.rgjs == before[0]
    np.testing.assert_array_equal(f.bbox, before[1])
    np.testing.assert_array_equal(f.center_point, before[2])


def test_field_cycles_are_collected():
    g = PointRGJ([0, 0])
    f = PerilMap([g, MultiPointRGJ([[1, 1]])])
    f.extra_info = {"field": f}
    g.properties = {"field": f}  # and a cycle through one of its geometries
    refs = [weakref.ref(f), weakref.ref(g)]
    del f, g
    gc.collect()
    assert all(r() is None for r in refs)


def test_clean_exit_without_leak_warnings():
    code = (
        "import vorn.field.perilmap, vorn.field.geometry.point as p\n"
        "f = vorn.field.perilmap.PerilMap([p.PointRGJ([0, 0]), p.MultiPointRGJ([[1, 1]])])\n"
        "f.extra_info['self'] = f\n"
    )
    assert_exits_without_leaks(code)


# ---- bare fields, a second __init__, subclass overrides --------------------------------


def test_bare_field_from_new():
    bare = PerilMap.__new__(PerilMap)
    for name in ("rgjs", "center_point", "size", "bbox", "extra_info", "quadtree",
                 "minimum_cell_size", "maximum_cell_size"):
        assert getattr(bare, name) is None
    assert (bare.risk_epsilon, bare.conservative_tol, bare.conservative) == (0.0, 0.0, False)


@pytest.mark.parametrize(
    "call, field",
    [
        (lambda f: f.eval([0, 0]), "rgjs"),
        (lambda f: f.squared_dist_list([0, 0]), "rgjs"),
        (lambda f: f.gradient([0, 0]), "rgjs"),
        (lambda f: f.repulsion_vectors([0, 0]), "rgjs"),
        (lambda f: f.find_bbox([0, 0]), "rgjs"),
        (lambda f: f.addRGJ(PointRGJ([0, 0])), "rgjs"),
        (lambda f: f.delRGJ(0), "rgjs"),
        (lambda f: f.reload_bbox(), "rgjs"),
        (lambda f: f._build_quadtree(), "rgjs"),
        (lambda f: f.__calculate_center_point__(), "bbox"),
        (lambda f: f.get_extent(), "size"),
    ],
)
def test_bare_field_methods_name_what_is_not_set(call, field):
    with pytest.raises(TypeError, match=field):
        call(PerilMap.__new__(PerilMap))


def test_second_init_runs_the_constructor_again(three_geoms):
    f = PerilMap(three_geoms[:1], extra_info={"a": 1})
    old_list = f.rgjs
    f.__init__(three_geoms, minimum_cell_size=...)
    assert f.rgjs == three_geoms and f.rgjs is not old_list and old_list == three_geoms[:1]
    assert f.extra_info == {} and f.quadtree is not None and f.quadtree.field is f
    np.testing.assert_array_equal(f.eval([[2, 1]], max_depth=8), [1.0])
    bare = PerilMap.__new__(PerilMap)
    bare.__init__(three_geoms)
    assert len(bare) == 3 and bare.center_point is not None


def test_failed_second_init_leaves_the_field_as_it_was(three_geoms):
    f = PerilMap(three_geoms, minimum_cell_size=...)
    before = (f.rgjs, list(f.rgjs), f.quadtree, f.center_point, f.extra_info)
    with pytest.raises(ValueError):
        f.__init__([PointRGJ([0, 0]), {"type": "Nope"}], extra_info={"b": 2})
    assert (f.rgjs, list(f.rgjs), f.quadtree, f.center_point, f.extra_info) == before


def test_float_settings_convert_like_float():
    f = PerilMap(risk_epsilon="0.5", conservative_tol=np.float32(0.25))
    assert (f.risk_epsilon, f.conservative_tol) == (0.5, 0.25)
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([3, 3])])
    f.enable_quadtree(1.0, risk_epsilon="0.02", conservative_tol="0.1")
    assert (f.risk_epsilon, f.conservative_tol) == (0.02, 0.1)
    for bad, exc in (("abc", ValueError), (None, TypeError)):
        with pytest.raises(exc):
            f.enable_quadtree(1.0, risk_epsilon=bad)
        assert f.risk_epsilon == 0.02  # a failed call changes nothing


def test_a_negative_restored_cursor_is_stored(three_geoms):
    f = PerilMap(three_geoms)
    state = list(f.__reduce__()[2])
    state[9] = -1
    f.__setstate__(tuple(state))
    assert next(f) is three_geoms[-1]  # rgjs[-1], then the cursor moves on to 0
    assert next(f) is three_geoms[0]


class Recording(PerilMap):
    """A field whose overridable steps record that they ran."""

    calls = []

    def addRGJ(self, *args, **kwargs):
        Recording.calls.append("addRGJ")
        return super().addRGJ(*args, **kwargs)

    def addField(self, *args, **kwargs):
        Recording.calls.append("addField")
        return super().addField(*args, **kwargs)

    def reload_bbox(self):
        Recording.calls.append("reload_bbox")
        return super().reload_bbox()

    def __calculate_center_point__(self, suggest_size=False):
        Recording.calls.append("centre")
        return super().__calculate_center_point__(suggest_size)

    def _build_quadtree(self):
        Recording.calls.append("_build_quadtree")
        return super()._build_quadtree()

    def get_extent(self, margin=0.0):
        Recording.calls.append("get_extent")
        return super().get_extent(margin)

    def toRGeoJSON(self, return_bbox=False):
        Recording.calls.append("toRGeoJSON")
        return super().toRGeoJSON(return_bbox)


@pytest.mark.parametrize(
    "action, expected",
    [
        (lambda f: Recording([PointRGJ([0, 0]), PointRGJ([4, 2])], minimum_cell_size=...),
         ["addRGJ", "addRGJ", "reload_bbox", "centre", "_build_quadtree"]),
        (lambda f: f.addRGJ(PointRGJ([5, 5])), ["addRGJ", "addField", "reload_bbox", "centre"]),
        (lambda f: f.delRGJ(0), ["reload_bbox", "centre"]),
        (lambda f: f.set_all_repulsion(np.eye(2) * 2), ["_build_quadtree"]),
        (lambda f: f.enable_quadtree(1.0), ["_build_quadtree"]),
        (lambda f: f.reload_center_point(), ["centre"]),
        (lambda f: f.toRGeoJSON(return_bbox=True), ["toRGeoJSON", "get_extent"]),
        (lambda f: f.__geo_interface__, ["toRGeoJSON"]),
    ],
)
def test_steps_written_as_calls_on_the_field_call_overrides(action, expected):
    f = Recording([PointRGJ([0, 0]), PointRGJ([4, 2])], minimum_cell_size=...)
    Recording.calls.clear()
    action(f)
    assert Recording.calls == expected


def test_add_field_without_tree_adds_through_an_overridden_add_rgj():
    f = Recording([PointRGJ([0, 0])])
    Recording.calls.clear()
    np.testing.assert_array_equal(f.addField([PointRGJ([1, 1]), PointRGJ([2, 2])]), [1, 2])
    assert Recording.calls == ["addField", "addRGJ", "addRGJ", "reload_bbox", "centre"]
    np.testing.assert_array_equal(f.center_point, [1.0, 1.0])


def test_field_centre_does_not_overflow():
    f = PerilMap([PointRGJ([1.5e308, 0]), PointRGJ([1.6e308, 1])])
    np.testing.assert_array_equal(f.center_point, [1.55e308, 0.5])
    f.set_bbox(1.5e308, 0, 1.6e308, 1)
    np.testing.assert_array_equal(f.center_point, [1.55e308, 0.5])
