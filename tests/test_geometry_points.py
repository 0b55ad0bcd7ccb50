import gc
import re
import json
import weakref

import numpy as np
import pytest

from helpers import brute_point_d2
from vorn.field.geometry import (
    GeometryCollectionRGJ,
    LineStringRGJ,
    MultiLineStringRGJ,
    MultiPointRGJ,
    MultiRGJGeometry,
    PointRGJ,
    RGJGeometry,
    _RGJ_TYPES,
)
from vorn.field.perilmap import PerilMap


def test_registry_and_types():
    assert _RGJ_TYPES["Point"] is PointRGJ and _RGJ_TYPES["MultiPoint"] is MultiPointRGJ
    assert PointRGJ.RGJType == "Point" and MultiPointRGJ.RGJType == "MultiPoint"
    assert issubclass(PointRGJ, RGJGeometry) and issubclass(MultiPointRGJ, MultiRGJGeometry)


def test_fields_derived_from_repulsion(aniso):
    p = PointRGJ(coordinates=[1, 2], repulsion=aniso, properties={"a": 1}, type="Point")
    inv = np.linalg.inv(aniso)
    np.testing.assert_allclose(p.inv_repulsion, inv)
    np.testing.assert_allclose(p.grad_matrix, inv + inv.T)
    np.testing.assert_array_equal(p.eye_repulsion, np.eye(2))
    np.testing.assert_array_equal(p.bbox, [[1, 2], [1, 2]])
    assert p.coordinates.dtype == np.float64 and p.properties == {"a": 1}
    q = PointRGJ([0, 0])
    np.testing.assert_array_equal(q.repulsion, np.eye(2))
    assert q.properties == {}
    assert q.get_dist_matrix() is q.inv_repulsion
    assert q.get_dist_matrix(inverted=False) is q.repulsion
    assert q.get_dist_matrix(scaled=False) is q.eye_repulsion


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        (dict(coordinates=[1, np.nan]), ValueError, "finite"),
        (dict(coordinates=[1, np.inf]), ValueError, "finite"),
        (dict(coordinates=[1, 2, 3]), ValueError, r"\(x, y\) pair"),
        (dict(coordinates="ab"), TypeError, "coordinates"),
        (dict(coordinates=None), TypeError, "coordinates"),
        (dict(coordinates=[1 + 1j, 2]), TypeError, "coordinates"),
        (dict(coordinates=[0, 0], repulsion=[[1, 0], [0, -1]]), ValueError, "positive definite"),
        (dict(coordinates=[0, 0], repulsion=np.eye(3)), ValueError, "2x2"),
        (dict(coordinates=[0, 0], repulsion=[[1, np.nan], [0, 1]]), ValueError, "finite"),
        (dict(coordinates=[0, 0], properties=[1]), TypeError, "properties"),
        (dict(coordinates=[0, 0], type="MultiPoint"), ValueError, "does not match"),
    ],
)
def test_point_rejects_bad_input(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        PointRGJ(**kwargs)


@pytest.mark.parametrize("bad", ["ab", None, [[1, 2], [3]], [1j, 2], [object(), 1]])
def test_non_numeric_input_is_both_value_and_type_error(bad):
    from vorn.errors import ArrayInputError

    g = PointRGJ([0, 0])
    with pytest.raises(ArrayInputError, match="x must be an array of real numbers") as info:
        g.eval(bad)
    assert isinstance(info.value, ValueError) and isinstance(info.value, TypeError)
    with pytest.raises(ArrayInputError, match="coordinates"):
        PointRGJ(bad)


def test_singular_repulsion_is_linalg_error():
    with pytest.raises(np.linalg.LinAlgError):
        PointRGJ([0, 0], repulsion=[[1, 2], [2, 4]])


@pytest.mark.parametrize(
    "repulsion",
    [
        np.eye(2) * 1e200,
        np.eye(2) * 1e-200,
        np.eye(2) * 1e-300,
        np.array([[1e300, 0.0], [0.0, 1e-300]]),
        np.array([[2.0, 0.3], [-0.1, 0.5]]) * 1e250,
        np.array([[2.0, 0.3], [-0.1, 0.5]]) * 1e-250,
    ],
    ids=["1e200", "1e-200", "1e-300", "spread", "aniso-1e250", "aniso-1e-250"],
)
def test_repulsion_inverse_across_the_double_range(repulsion):
    """The determinant of these overflows or underflows; the inverse does not."""
    p = PointRGJ([0, 0], repulsion)
    # the true inverse, from rows brought to unit scale (exact) before inverting
    rows = np.array([[2.0 ** -np.floor(np.log2(np.abs(r).max()))] for r in repulsion])
    expected = np.linalg.inv(repulsion * rows) * rows.T
    np.testing.assert_allclose(p.inv_repulsion, expected, rtol=1e-14, atol=0)
    np.testing.assert_allclose(p.grad_matrix, expected + expected.T, rtol=1e-14, atol=0)
    # the risk is measured in that metric: exp(-1) at one metric unit away
    unit = np.sqrt(repulsion[0, 0]) if repulsion[0, 1] == 0 else None
    if unit is not None:
        np.testing.assert_allclose(p.eval([[unit, 0.0], [0.0, 0.0]]), [np.exp(-1), 1.0], rtol=1e-14)


@pytest.mark.parametrize(
    "repulsion, exc, match",
    [
        ([[1e200, 2e200], [0.5e200, 1e200]], np.linalg.LinAlgError, "singular"),
        ([[1e-200, 2e-200], [0.5e-200, 1e-200]], np.linalg.LinAlgError, "singular"),
        ([[1e-200, 0.0], [0.0, -1e-200]], ValueError, "positive definite"),
        ([[1e200, 0.0], [0.0, -1e200]], ValueError, "positive definite"),
        ([[1e-200, 2e-200], [2e-200, 1e-200]], ValueError, "positive definite"),
        # the inverse is finite, but inv + inv.T (the gradient matrix) is not
        (np.eye(2) * 1e-308, ValueError, "too close to singular"),
    ],
)
def test_extreme_repulsions_keep_their_checks(repulsion, exc, match):
    with pytest.raises(exc, match=match):
        PointRGJ([0, 0], repulsion)


def test_ordinary_inverses_are_the_plain_adjugate_formula():
    """Ordinary matrices keep the exact operations of the adjugate formula."""
    rng = np.random.default_rng(11)
    for _ in range(200):
        a, d = rng.uniform(0.01, 100, size=2)
        b, c = rng.uniform(-1, 1, size=2) * 0.1 * min(a, d)
        det = a * d - b * c
        p = PointRGJ([0, 0], [[a, b], [c, d]])
        assert p.inv_repulsion.tolist() == [[d / det + 0.0, -b / det + 0.0], [-c / det + 0.0, a / det + 0.0]]


@pytest.mark.parametrize(
    "coords, centre",
    [
        ([[1.5e308, -1.6e308], [1.6e308, -1.5e308]], [1.55e308, -1.55e308]),
        ([[-1.7e308, 0.0], [1.7e308, 1.0]], [0.0, 0.5]),
        ([[0.1, 0.7], [0.2, 0.3]], [(0.1 + 0.2) / 2, (0.7 + 0.3) / 2]),
    ],
)
def test_centre_never_overflows(coords, centre):
    assert MultiPointRGJ(coords).get_center_point().tolist() == centre


@pytest.mark.parametrize("coords", [[], [[1, 2], [3]], [[1, 2, 3]], [1, 2]])
def test_multipoint_rejects_bad_coordinates(coords):
    with pytest.raises(ValueError):
        MultiPointRGJ(coords)


def test_squared_dist_and_eval_match_brute_force(aniso):
    rng = np.random.default_rng(0)
    parts = rng.normal(size=(5, 2))
    g = MultiPointRGJ(parts, aniso)
    x = rng.normal(scale=3, size=(50, 2))
    for scaled, inverted, metric in [
        (True, True, np.linalg.inv(aniso)),
        (True, False, aniso),
        (False, True, np.eye(2)),
    ]:
        np.testing.assert_allclose(
            g.squared_dist(x, scaled=scaled, inverted=inverted), brute_point_d2(x, parts, metric)
        )
    np.testing.assert_allclose(g.eval(x), np.exp(-brute_point_d2(x, parts, np.linalg.inv(aniso))))
    # a single pair is one point, integers are fine
    assert g.eval([0, 0]).shape == (1,) and PointRGJ([1, 1]).eval([[1, 1]])[0] == 1.0


@pytest.mark.parametrize(
    "x, match",
    [([1, 2, 3], "shape"), ([[1, 2, 3]], "shape"), ([[np.nan, 0]], "finite"), ("ab", "x"), (None, "x")],
)
def test_queries_reject_bad_points(x, match):
    g = PointRGJ([0, 0])
    for method in (g.eval, g.squared_dist, g.gradient, g.contact_point, g.repulsion_vector):
        with pytest.raises((ValueError, TypeError), match=match):
            method(x)


def test_gradient_matches_finite_differences(aniso):
    rng = np.random.default_rng(1)
    for g in (PointRGJ([0.5, -0.2], aniso), MultiPointRGJ(rng.normal(size=(4, 2)), aniso)):
        x = rng.normal(size=(20, 2))
        h = 1e-6
        fd = np.stack(
            [(g.eval(x + h * e) - g.eval(x - h * e)) / (2 * h) for e in np.eye(2)], axis=1
        )
        np.testing.assert_allclose(g.gradient(x), fd, atol=1e-7)
        np.testing.assert_array_equal(g.gradient(x, min_dist_select=False), g.gradient(x))


def test_point_repulsion_vector():
    p = PointRGJ([1, 1])
    v = p.repulsion_vector(np.array([[3, 2], [0, 0]], dtype=int))
    assert v.dtype == np.float64
    np.testing.assert_array_equal(v, [[2, 1], [-1, -1]])
    np.testing.assert_array_equal(p.repulsion_vector([3, 2], min_dist_select=False), [[2, 1]])
    np.testing.assert_array_equal(p.contact_point([[5, 5]]), [[1, 1]])


def test_multipoint_repulsion_vector_selection():
    mp = MultiPointRGJ([[0, 0], [2, 0]])
    # orientation: from the query point towards the nearest member
    np.testing.assert_array_equal(mp.repulsion_vector([[0.5, 1]]), [[-0.5, -1]])
    # equidistant: the lower index wins
    np.testing.assert_array_equal(mp.repulsion_vector([[1, 0]]), [[-1, 0]])
    # without selection: member-major rows, k * n of them
    x = [[0, 1], [2, 1], [5, 5]]
    rows = mp.repulsion_vector(x, min_dist_select=False)
    expected = np.array([[m[0] - p[0], m[1] - p[1]] for m in [[0, 0], [2, 0]] for p in x])
    np.testing.assert_array_equal(rows, expected)
    np.testing.assert_array_equal(
        mp.contact_point(x, min_dist_select=False), [[0, 0]] * 3 + [[2, 0]] * 3
    )


def test_multipoint_selection_uses_the_metric():
    # stretched along x: the farther member along x is nearer in the metric
    mp = MultiPointRGJ([[3, 0], [0, 1.5]], repulsion=[[100, 0], [0, 1]])
    np.testing.assert_array_equal(mp.repulsion_vector([[0, 0]]), [[3, 0]])
    np.testing.assert_array_equal(mp.contact_point([[0, 0]]), [[3, 0]])


def test_multipoint_bbox_is_a_copy_and_follows_coordinates():
    coords = np.array([[0.0, 0], [1, 2], [3, 1]])
    mp = MultiPointRGJ(coords)
    np.testing.assert_array_equal(mp.bbox, coords)
    assert not np.shares_memory(mp.bbox, mp.coordinates)
    coords[0] = 99  # the geometry keeps its own copy
    assert mp.coordinates[0, 0] == 0
    mp.set_coordinates([[5, 5], [6, 7]])
    np.testing.assert_array_equal(mp.bbox, [[5, 5], [6, 7]])


@pytest.mark.parametrize(
    "point, inside", [([1.5, 0.5], True), ([3, 2], True), ([0, 0], True), ([3.1, 1], False)]
)
def test_in_bbox_closed_box_over_rows(point, inside):
    mp = MultiPointRGJ([[0, 0], [3, 2], [1, 1]])
    assert mp.in_bbox(np.array(point)) is inside
    np.testing.assert_array_equal(mp.get_center_point(), [1.5, 1])


def test_in_bbox_rejects_bad_point():
    with pytest.raises(ValueError):
        PointRGJ([0, 0]).in_bbox([np.nan, 0])
    with pytest.raises(ValueError):
        PointRGJ([0, 0]).in_bbox([0, 0, 0])


def test_set_repulsion_and_coordinates_are_all_or_nothing(aniso):
    p = PointRGJ([1, 1])
    with pytest.raises(ValueError):
        p.set_repulsion([[1, 0], [0, -1]])
    with pytest.raises(ValueError):
        p.set_coordinates([np.nan, 1])
    np.testing.assert_array_equal(p.repulsion, np.eye(2))
    np.testing.assert_array_equal(p.coordinates, [1, 1])
    p.set_repulsion(aniso)
    np.testing.assert_allclose(p.inv_repulsion, np.linalg.inv(aniso))
    p.set_coordinates([4, 5])
    np.testing.assert_array_equal(p.bbox, [[4, 5], [4, 5]])


def test_to_rgeojson_is_plain_json_and_round_trips(aniso):
    for g in (PointRGJ([1, 2], aniso, {"name": "buoy"}), MultiPointRGJ([[0, 0], [1, 1]], aniso)):
        feature = g.toRGeoJSON()
        assert list(feature) == ["type", "properties", "geometry"]
        assert json.loads(json.dumps(feature)) == feature
        back = _RGJ_TYPES[feature["geometry"]["type"]](
            **feature["geometry"], properties=feature["properties"]
        )
        np.testing.assert_array_equal(back.coordinates, g.coordinates)
        np.testing.assert_array_equal(back.repulsion, g.repulsion)
        assert back.properties == g.properties


def test_object_fields_accept_anything_and_delete_to_none():
    p = PointRGJ([0, 0])
    p.properties = "anything"
    del p.bbox
    assert p.properties == "anything" and p.bbox is None
    # a query on a broken field is a Python error, not a crash
    del p.coordinates
    with pytest.raises(TypeError):
        p.eval([0, 0])


def test_python_subclass_is_honoured():
    class Far(PointRGJ):
        def squared_dist(self, x, scaled=True, inverted=True):
            return 4 * super().squared_dist(x, scaled, inverted)

    g = Far([0, 0])
    np.testing.assert_allclose(g.eval([[1, 0]]), [np.exp(-4)])
    g.note = "has a dict"
    assert g.note == "has a dict"


def test_cycles_through_geometries_are_collected():
    class Sub(MultiPointRGJ):
        pass

    refs = []
    for cls in (PointRGJ, Sub):
        props = {}
        g = cls([[0, 0]] if cls is Sub else [0, 0], properties=props)
        props["self"] = g
        refs.append(weakref.ref(g))
        del g, props
    gc.collect()
    assert all(r() is None for r in refs)



@pytest.mark.parametrize("attr", ["coordinates", "repulsion", "inv_repulsion"])
def test_the_memory_under_a_geometry_array_keeps_its_size(attr):
    g = PointRGJ([1.0, 2.0], [[2.0, 0.0], [0.0, 0.5]])
    f = PerilMap([g, PointRGJ([3.0, 3.0])])
    x = np.array([[0.5, 0.5], [4.0, 1.0]])
    before = f.squared_dist(x)
    base = getattr(g, attr).base
    size = memoryview(base).nbytes
    for shrink in (lambda b: b.clear(), lambda b: b.__delitem__(slice(None)),
                   lambda b: b.resize(0, refcheck=False), lambda b: b.extend(b"x" * 65536)):
        try:
            shrink(base)
        except (AttributeError, TypeError, ValueError, BufferError):
            pass
    assert memoryview(base).nbytes == size
    assert g.coordinates.tolist() == [1.0, 2.0]
    np.testing.assert_array_equal(f.squared_dist(x), before)


def test_geometries_made_by_a_collection_while_one_is_made_keep_their_own_values():
    made = []

    def make_one(phase, info):
        if phase == "start" and len(made) < 100:
            made.append(PointRGJ([-1.0, -2.0]))

    thresholds = gc.get_threshold()
    gc.callbacks.append(make_one)
    gc.set_threshold(1)
    try:
        gs = [PointRGJ([i, i + 0.5], [[1.0 + i, 0.0], [0.0, 1.0]]) for i in range(150)]
    finally:
        gc.set_threshold(*thresholds)
        gc.callbacks.remove(make_one)
    assert made
    assert [g.coordinates.tolist() for g in gs] == [[i, i + 0.5] for i in range(150)]
    assert [g.repulsion[0, 0] for g in gs] == [1.0 + i for i in range(150)]
    assert all(m.coordinates.tolist() == [-1.0, -2.0] for m in made)

# ---- bare objects: T.__new__(T) and __init__ on an existing object ---------------

ALL_TYPES = [RGJGeometry, MultiRGJGeometry, PointRGJ, MultiPointRGJ, LineStringRGJ,
             MultiLineStringRGJ, GeometryCollectionRGJ]
OBJECT_FIELDS = {
    "all": ["coordinates", "repulsion", "inv_repulsion", "eye_repulsion", "grad_matrix",
            "properties", "bbox"],
    LineStringRGJ: ["points_in_line_pair", "_p1", "_v", "_v_dot_v"],
    MultiLineStringRGJ: ["points_in_line_pair", "_p1", "_v", "_v_dot_v"],
    GeometryCollectionRGJ: ["rgjs", "inv_repulsions", "grad_matrixes"],
}
QUERIES = [("eval", ([[0.0, 0.0]],)), ("squared_dist", ([[0.0, 0.0]],)),
           ("contact_point", ([[0.0, 0.0]],)), ("repulsion_vector", ([[0.0, 0.0]],)),
           ("gradient", ([[0.0, 0.0]],)), ("in_bbox", ([0.0, 0.0],)), ("get_center_point", ()),
           ("get_dist_matrix", ()), ("toRGeoJSON", ()), ("_build_segments", ())]


@pytest.mark.parametrize("cls", ALL_TYPES, ids=lambda c: c.__name__)
def test_bare_object_has_no_fields_and_names_the_missing_one(cls):
    bare = cls.__new__(cls)
    for name in OBJECT_FIELDS["all"] + OBJECT_FIELDS.get(cls, []):
        assert getattr(bare, name) is None, name
    if hasattr(bare, "lines_n"):
        assert bare.lines_n == 0
    for name, args in QUERIES:
        if not hasattr(bare, name) or (name == "toRGeoJSON" and not hasattr(cls, "RGJType")):
            continue
        with pytest.raises(TypeError) as info:
            getattr(bare, name)(*args)
        if cls is GeometryCollectionRGJ:
            assert str(info.value) == "'NoneType' object is not iterable"
        else:
            assert re.fullmatch(rf"{cls.__name__}\.\w+ is not set \(None\)", str(info.value)), name


@pytest.mark.parametrize(
    "cls, coords, x, risk",
    [
        (PointRGJ, [1.0, 0.0], [[1.0, 1.0]], np.exp(-0.5)),
        (MultiPointRGJ, [[1.0, 0.0], [5.0, 5.0]], [[1.0, 1.0]], np.exp(-0.5)),
        (LineStringRGJ, [[0.0, 0.0], [2.0, 0.0]], [[1.0, 1.0]], np.exp(-0.5)),
        (MultiLineStringRGJ, [[[0.0, 0.0], [2.0, 0.0]], [[9.0, 9.0]]], [[1.0, 1.0]], np.exp(-0.5)),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_bare_object_is_usable_once_its_setters_ran(cls, coords, x, risk):
    g = cls.__new__(cls)
    g.set_repulsion([[1.0, 0.0], [0.0, 2.0]])
    g.set_coordinates(coords)
    np.testing.assert_allclose(g.eval(x), [risk])
    assert g.in_bbox(np.asarray(g.bbox)[0])
    g.properties = {"set": "later"}
    assert cls(**g.toRGeoJSON()["geometry"], properties={}).eval(x) == pytest.approx([risk])


def test_bare_collection_takes_members_through_its_attribute():
    c = GeometryCollectionRGJ.__new__(GeometryCollectionRGJ)
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        c.set_repulsion(np.eye(2))
    with pytest.raises(TypeError, match="PointRGJ.inv_repulsion is not set"):
        c.rgjs = [PointRGJ.__new__(PointRGJ)]  # a bare member is refused ...
    assert c.rgjs is None  # ... and nothing changes
    c.rgjs = [PointRGJ([0, 0]), PointRGJ([4, 0])]
    np.testing.assert_array_equal(c.get_center_point(), [2, 0])
    np.testing.assert_allclose(c.eval([[0, 1]]), [np.exp(-1)])


@pytest.mark.parametrize(
    "make, again, bad",
    [
        (lambda: PointRGJ([0, 0], [[2, 0], [0, 2]], {"a": 1}), ([1, 1],), ([1, np.nan], [[3, 0], [0, 3]])),
        (lambda: MultiPointRGJ([[0, 0], [1, 1]], properties={"a": 1}), ([[2, 2]],),
         ([[2, 2]], [[1, 0], [0, -1]])),
        (lambda: LineStringRGJ([[0, 0], [1, 1]], properties={"a": 1}), ([[0, 0], [0, 3], [3, 3]],),
         ([[0, 0], [1.7e308, 0], [-1.7e308, 0]],)),
        (lambda: MultiLineStringRGJ([[(0, 0), (1, 0)]], properties={"a": 1}), ([[(5, 5), (6, 6)]],),
         ([[(5, 5), (6, 6)]], None, None, 3)),
        (lambda: GeometryCollectionRGJ([{"type": "Point", "coordinates": [0, 0]}], {"a": 1}),
         ([{"type": "Point", "coordinates": [3, 3]}],),
         ([{"type": "Point", "coordinates": [3, 3]}, {"type": "Nope"}],)),
    ],
    ids=["point", "multipoint", "line", "multiline", "collection"],
)
def test_init_again_reinitialises_all_or_nothing(make, again, bad):
    g = make()
    names = [n for n in OBJECT_FIELDS["all"] + OBJECT_FIELDS.get(type(g), []) + ["lines_n"] if hasattr(g, n)]
    before = {n: getattr(g, n) for n in names}
    with pytest.raises((ValueError, KeyError)):
        g.__init__(*bad)
    for n in names:  # the very same objects are back
        assert getattr(g, n) is before[n], n
    g.__init__(*again)
    assert g.properties == {}  # a fresh initialisation: its default properties
    fresh = type(g)(*again)
    np.testing.assert_array_equal(g.eval([[0.5, 0.5], [3, 3]]), fresh.eval([[0.5, 0.5], [3, 3]]))
    np.testing.assert_array_equal(g.get_center_point(), fresh.get_center_point())


def test_init_checks_its_object_and_subclasses_keep_working():
    with pytest.raises(TypeError, match="requires a 'PointRGJ' object but received a 'object'"):
        PointRGJ.__init__(object(), [0, 0])
    with pytest.raises(TypeError, match="requires a 'PointRGJ' object but received a 'MultiPointRGJ'"):
        PointRGJ.__init__(MultiPointRGJ([[0, 0]]), [0, 0])

    class Buoy(PointRGJ):
        def __init__(self, coordinates, colour):
            super().__init__(coordinates)
            self.colour = colour

    b = Buoy([1, 2], "red")
    assert b.colour == "red" and b.eval([[1, 2]]) == [1.0]
    bare = Buoy.__new__(Buoy)
    assert type(bare) is Buoy and bare.coordinates is None and bare.__dict__ == {}
    with pytest.raises(TypeError, match="PointRGJ.coordinates is not set"):
        bare.eval([[0, 0]])
