import copy
import multiprocessing
import pickle

import numpy as np
import pytest

from helpers import scattered_field_geoms, tree_nodes
import vorn.field.geometry.base as base_module
import vorn.field.geometry.collection as collection_module
import vorn.field.geometry.linestring as line_module
import vorn.field.geometry.point as point_module
import vorn.field.perilmap as field_module
import vorn.field.quadtree as tree_module
from vorn.field.geometry import (
    GeometryCollectionRGJ,
    LineStringRGJ,
    MultiLineStringRGJ,
    MultiPointRGJ,
    MultiRGJGeometry,
    PointRGJ,
    RGJGeometry,
)
from vorn.field.perilmap import PerilMap
from vorn.field.quadtree import QuadNode, QuadTree

POINT_FIELDS = ["bbox", "coordinates", "eye_repulsion", "grad_matrix", "inv_repulsion", "properties", "repulsion"]
LINE_FIELDS = ["_p1", "_v", "_v_dot_v", "bbox", "coordinates", "eye_repulsion", "grad_matrix",
               "inv_repulsion", "lines_n", "points_in_line_pair", "properties", "repulsion"]
COLLECTION_FIELDS = ["bbox", "coordinates", "eye_repulsion", "grad_matrix", "grad_matrixes",
                     "inv_repulsion", "inv_repulsions", "properties", "repulsion", "rgjs"]

# type, module, restore function, fields, accepted checksums
LAYOUTS = [
    (RGJGeometry, base_module, "__unpickle_RGJGeometry", POINT_FIELDS, (0x7B2586F, 0x92479D0, 0x53BF6E4)),
    (MultiRGJGeometry, base_module, "__unpickle_MultiRGJGeometry", POINT_FIELDS, (0x7B2586F, 0x92479D0, 0x53BF6E4)),
    (PointRGJ, point_module, "__unpickle_PointRGJ", POINT_FIELDS, (0x7B2586F, 0x92479D0, 0x53BF6E4)),
    (MultiPointRGJ, point_module, "__unpickle_MultiPointRGJ", POINT_FIELDS, (0x7B2586F, 0x92479D0, 0x53BF6E4)),
    (LineStringRGJ, line_module, "__unpickle_LineStringRGJ", LINE_FIELDS, (0x6C1788E, 0xEA76C65, 0x175D8FD)),
    (MultiLineStringRGJ, line_module, "__unpickle_MultiLineStringRGJ", LINE_FIELDS, (0x6C1788E, 0xEA76C65, 0x175D8FD)),
    (GeometryCollectionRGJ, collection_module, "__unpickle_GeometryCollectionRGJ", COLLECTION_FIELDS, (0x96A235A, 0x3EB5C46, 0x7A84316)),
]
FIELD_CHECKSUMS = (0x35902B, 0xC9CA7CA, 0xC33CC1E)


def samples():
    aniso = [[2.0, 0.3], [0.1, 0.5]]
    return [
        RGJGeometry([1, 2], aniso),
        MultiRGJGeometry([[0, 0], [1, 3]]),
        PointRGJ([1, 2], aniso, {"name": "buoy", "depth": [1, 2]}),
        MultiPointRGJ([[0, 0], [1, 1], [3, -1]], aniso),
        LineStringRGJ([[0, 0], [2, 0], [2, 0], [2, 2]], aniso),
        MultiLineStringRGJ([[(0, 0), (1, 0)], [(5, 5)], [(5, 6), (6, 6)]], aniso),
        GeometryCollectionRGJ([{"type": "Point", "coordinates": [0, 0]},
                               {"type": "LineString", "coordinates": [[1, 1], [3, 2]], "repulsion": aniso},
                               {"type": "MultiPoint", "coordinates": [[4, 4], [5, 5]]}]),
    ]


def assert_same_fields(a, b, fields):
    for name in fields:
        x, y = getattr(a, name), getattr(b, name)
        if isinstance(x, np.ndarray):
            np.testing.assert_array_equal(x, y)
        elif name in ("rgjs", "coordinates") and isinstance(x, list):
            assert len(x) == len(y)
        else:
            assert x == y, name


# (parameters are indexes: geometries kept in pytest's parameter table would
# outlive the interpreter's last collection)
@pytest.mark.parametrize("k", range(len(samples())), ids=[type(g).__name__ for g in samples()])
def test_geometry_round_trip(k):
    geom = samples()[k]
    layout = next(l for l in LAYOUTS if l[0] is type(geom))
    fn, args, state = geom.__reduce__()
    assert fn is getattr(layout[1], layout[2]) and args == (type(geom), layout[4][0], None)
    assert len(state) == len(layout[3])
    for copy_of in (pickle.loads(pickle.dumps(geom)), copy.deepcopy(geom)):
        assert type(copy_of) is type(geom)
        assert_same_fields(geom, copy_of, layout[3])
        x = np.random.default_rng(0).uniform(-2, 6, size=(40, 2))
        np.testing.assert_array_equal(copy_of.eval(x), geom.eval(x))
        np.testing.assert_array_equal(copy_of.gradient(x), geom.gradient(x))
    if isinstance(geom, GeometryCollectionRGJ):
        back = pickle.loads(pickle.dumps(geom))
        assert [type(m) for m in back.rgjs] == [type(m) for m in geom.rgjs]


def test_segment_tables_are_restored_as_stored():
    line = LineStringRGJ([[0, 0], [1, 0], [1, 1]])
    line._v_dot_v = np.array([7.0, 9.0])  # not what _build_segments would compute
    back = pickle.loads(pickle.dumps(line))
    assert back._v_dot_v.tolist() == [7.0, 9.0] and back.lines_n == 2
    assert type(back.lines_n) is int


class Tagged(PointRGJ):
    pass


class TaggedField(PerilMap):
    pass


def test_subclass_attributes_survive():
    g = Tagged([1, 1])
    g.tag = {"kind": "wreck"}
    f = TaggedField([g], minimum_cell_size=...)
    f.owner = "harbour master"
    back = pickle.loads(pickle.dumps(f))
    assert type(back) is TaggedField and back.owner == "harbour master"
    assert type(back[0]) is Tagged and back[0].tag == {"kind": "wreck"}


@pytest.mark.parametrize("cls, module, name, fields, sums", LAYOUTS, ids=lambda v: getattr(v, "__name__", ""))
def test_geometry_checksums_and_bare_objects(cls, module, name, fields, sums):
    restore = getattr(module, name)
    for checksum in sums:
        bare = restore(cls, checksum, None)
        assert type(bare) is cls and all(getattr(bare, f) is None for f in fields if f != "lines_n")
    fn, args = bare.__reduce__()  # all fields None: the direct form
    assert fn is restore and args[0] is cls and args[1] == sums[0] and len(args[2]) == len(fields)
    with pytest.raises(pickle.PickleError) as info:
        restore(cls, 0x1, None)
    assert str(info.value) == "Incompatible checksums (0x1 vs (0x%x, 0x%x, 0x%x) = (%s))" % (
        *sums, ", ".join(fields))
    with pytest.raises(TypeError, match="Argument 'state' has incorrect type"):
        restore(cls, sums[0], [])
    with pytest.raises(TypeError):
        restore(PerilMap, sums[0], None)


# every restore function: (module, name, type, its first accepted checksum)
RESTORES = [(module, name, cls, sums[0]) for cls, module, name, _, sums in LAYOUTS] + [
    (field_module, "__unpickle_PerilMap", PerilMap, FIELD_CHECKSUMS[0]),
    (tree_module, "_restore_QuadNode", QuadNode, 0x51A0D01),
    (tree_module, "_restore_QuadTree", QuadTree, 0x51A7E01),
]


@pytest.mark.parametrize("module, name, cls, accepted", RESTORES, ids=[r[1] for r in RESTORES])
def test_checksums_beyond_a_machine_integer_never_wrap(module, name, cls, accepted):
    restore = getattr(module, name)
    assert type(restore(cls, accepted, None)) is cls
    # would wrap around to an accepted value (or to a negative one) in 64 bits
    for checksum in (2**64 + accepted, 2**63, -(2**63) - 1, 2**200):
        with pytest.raises(OverflowError, match="checksum"):
            restore(cls, checksum, None)
    # negative values fit, and are refused like any other, written as "%x" writes them
    for checksum in (-1, -accepted, -(2**63)):
        with pytest.raises(pickle.PickleError) as info:
            restore(cls, checksum, None)
        assert str(info.value).startswith("Incompatible checksums (0x%x vs (0x%x, " % (checksum, accepted))


@pytest.mark.parametrize("k", range(len(LAYOUTS)), ids=[l[0].__name__ for l in LAYOUTS])
def test_bare_object_pickles_and_takes_a_state(k):
    cls, module, name, fields, sums = LAYOUTS[k]
    bare = cls.__new__(cls)
    fn, args = bare.__reduce__()  # every object field None: the direct form
    assert fn is getattr(module, name) and args[:2] == (cls, sums[0])
    back = pickle.loads(pickle.dumps(bare))
    assert type(back) is cls
    assert_same_fields(bare, back, fields)
    # a bare object takes the state of a full one, and then answers like it
    full = next(g for g in samples() if type(g) is cls)
    bare.__setstate__(full.__reduce__()[2])
    assert_same_fields(full, bare, fields)
    x = np.random.default_rng(1).uniform(-2, 6, size=(30, 2))
    np.testing.assert_array_equal(bare.eval(x), full.eval(x))


@pytest.mark.parametrize(
    "cls, position, value, exc, match",
    [
        (GeometryCollectionRGJ, 9, (1, 2), TypeError, "Expected list, got tuple"),
        (GeometryCollectionRGJ, 9, [], ValueError, "at least one member"),
        (LineStringRGJ, 8, "many", TypeError, "integer"),
        (LineStringRGJ, 8, 2**70, OverflowError, "int"),
    ],
)
def test_bare_object_refuses_a_malformed_state_and_stays_bare(cls, position, value, exc, match):
    layout = next(l for l in LAYOUTS if l[0] is cls)
    state = list(next(g for g in samples() if type(g) is cls).__reduce__()[2])
    state[position] = value
    bare = cls.__new__(cls)
    with pytest.raises(exc, match=match):
        bare.__setstate__(tuple(state))
    assert all(getattr(bare, f) is None for f in layout[3] if f != "lines_n")
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        bare.__setstate__(state)


@pytest.mark.parametrize(
    "make, position, value, exc",
    [
        (lambda: LineStringRGJ([[0, 0], [1, 1]]), 8, "many", TypeError),
        (lambda: LineStringRGJ([[0, 0], [1, 1]]), 8, 10**30, OverflowError),
        (lambda: GeometryCollectionRGJ([{"type": "Point", "coordinates": [0, 0]}]), 9, (1, 2), TypeError),
        (lambda: PointRGJ([0, 0]), 1, None, None),  # any object is accepted ...
    ],
)
def test_geometry_set_state_is_all_or_nothing(make, position, value, exc):
    geom = make()
    state = list(geom.__reduce__()[2])
    before = list(state)
    state[position] = value
    if exc is None:
        geom.__setstate__(tuple(state))
        with pytest.raises((TypeError, ValueError)):  # ... and a query on it raises
            geom.eval([0, 0])
        return
    with pytest.raises(exc):
        geom.__setstate__(tuple(state))
    for now, then in zip(geom.__reduce__()[2], before):  # nothing changed
        assert now is then or (isinstance(now, np.ndarray) and np.array_equal(now, then)) or now == then
    with pytest.raises(IndexError):
        geom.__setstate__(tuple(state[:3]))
    with pytest.raises(TypeError):
        geom.__setstate__(None)


# ---- fields ----------------------------------------------------------------------------


@pytest.fixture
def edited_field():
    geoms = scattered_field_geoms(25, seed=4)
    f = PerilMap(geoms[:20], minimum_cell_size=..., extra_info={"name": "test"})
    f.addField(geoms[20:])
    f.delRGJ([1, 7])
    return f


def test_field_round_trip(edited_field):
    f = edited_field
    fn, args, state = f.__reduce__()
    assert fn is field_module.__unpickle_PerilMap and args == (PerilMap, 0x35902B, None)
    assert len(state) == 13 and state[8] is f.quadtree
    x = np.random.default_rng(2).uniform(-5, 35, size=(500, 2))
    for back in (pickle.loads(pickle.dumps(f)), copy.deepcopy(f)):
        assert back.quadtree.field is back  # the cycle goes through the memo
        assert len(back) == len(f) and back.extra_info == f.extra_info
        np.testing.assert_array_equal(back.eval(x, max_depth=6), f.eval(x, max_depth=6))
        np.testing.assert_array_equal(back.squared_dist(x, max_depth=6), f.squared_dist(x, max_depth=6))
        np.testing.assert_array_equal(back.gradient(x), f.gradient(x))
        assert [n.rgj_idx.tolist() for n in tree_nodes(back.quadtree.root)] == [
            n.rgj_idx.tolist() for n in tree_nodes(f.quadtree.root)]
        assert back.quadtree.leaves == set(n for n in tree_nodes(back.quadtree.root) if n.leaf)
        back.addRGJ(PointRGJ([3, 3]))  # the restored tree takes edits
        back.delRGJ(0)


def test_field_state_details():
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([1, 1])])
    iter(f)
    next(f)
    back = pickle.loads(pickle.dumps(f))
    assert next(back) is back[1]  # the cursor goes on where it was
    back.addRGJ(PointRGJ([10, 10]))
    np.testing.assert_array_equal(back.center_point, [5, 5])  # automatic centring kept
    for checksum in FIELD_CHECKSUMS:
        bare = field_module.__unpickle_PerilMap(PerilMap, checksum, None)
        assert bare.rgjs is None and bare.quadtree is None and bare.risk_epsilon == 0.0
    assert len(bare.__reduce__()) == 2  # every object field None: the direct form


def test_bare_field_pickles_and_takes_a_state():
    bare = PerilMap.__new__(PerilMap)
    fn, (cls, checksum, state) = bare.__reduce__()  # the direct form
    assert cls is PerilMap and checksum == 0x35902B and state[10] is None
    back = pickle.loads(pickle.dumps(bare))
    assert type(back) is PerilMap and back.rgjs is None and back.risk_epsilon == 0.0
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([2, 2])], minimum_cell_size=...)
    back.__setstate__(f.__reduce__()[2])
    assert back.rgjs == f.rgjs and back.quadtree is f.quadtree
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        PerilMap.__new__(PerilMap).__setstate__(state[:10] + ((1, 2),) + state[11:])
    restored = field_module.__unpickle_PerilMap(type=PerilMap, checksum=0xC33CC1E, state=f.__reduce__()[2])
    assert restored.rgjs == f.rgjs


@pytest.mark.parametrize(
    "change, exc",
    [
        ({9: 10**30}, OverflowError),
        ({9: 1.5}, TypeError),
        ({10: (1, 2)}, TypeError),
        ({4: "tol"}, ValueError),
        ({4: [0.5]}, TypeError),
        ({11: None}, TypeError),
    ],
)
def test_field_malformed_states(change, exc):
    f = PerilMap([PointRGJ([0, 0])])
    state = list(f.__reduce__()[2])
    for k, v in change.items():
        state[k] = v
    with pytest.raises(exc):
        field_module.__unpickle_PerilMap(PerilMap, 0x35902B, tuple(state))
    before = f.__reduce__()[2]
    with pytest.raises(exc):
        f.__setstate__(tuple(state))
    assert f.__reduce__()[2] == before


def test_field_unpickle_argument_errors():
    restore = field_module.__unpickle_PerilMap
    with pytest.raises(pickle.PickleError, match="_reload_center, bbox, center_point"):
        restore(PerilMap, 1, None)
    with pytest.raises(TypeError, match="Argument 'state' has incorrect type"):
        restore(PerilMap, 1, [1])  # checked before the checksum
    with pytest.raises(TypeError):
        restore(PerilMap, "x", None)
    with pytest.raises(IndexError):
        restore(PerilMap, 0x35902B, (True, None))
    with pytest.raises(TypeError):
        restore(PointRGJ, 0x35902B, None)
    f = PerilMap()
    with pytest.raises(TypeError, match="declared 'not None'"):
        f.__setstate__(None)
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        f.__setstate__([])
    state = f.__reduce__()[2] + ({"extra": 1},)
    with pytest.raises(AttributeError):  # PerilMap itself has no instance dictionary
        f.__setstate__(state)


def test_tampered_tree_is_refused():
    f = PerilMap(scattered_field_geoms(6), minimum_cell_size=...)
    root = f.quadtree.root
    child = root.children[0]
    with pytest.raises(ValueError, match="depth"):
        child.children = [root, None, None, None]  # a cycle
    fn, args, state = root.__reduce__()
    looped = list(state)
    looped[9] = [root, None, None, None]
    with pytest.raises(ValueError, match="depth"):
        root.__setstate__(tuple(looped))
    with pytest.raises(ValueError):
        QuadNode((0, 0), 1.0, depth=10**6)
    with pytest.raises(TypeError):
        f.quadtree.__setstate__((f, 5) + (None,) * 9)


def _eval_in_worker(args):
    field, points = args
    return field.eval(points, max_depth=6), field.squared_dist(points, return_reference=True)


def test_field_in_a_spawned_worker(edited_field):
    x = np.random.default_rng(3).uniform(0, 30, size=(200, 2))
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        risk, (d, ref) = pool.map(_eval_in_worker, [(edited_field, x)])[0]
    np.testing.assert_array_equal(risk, edited_field.eval(x, max_depth=6))
    np.testing.assert_array_equal(d, edited_field.squared_dist(x))
    np.testing.assert_array_equal(ref, edited_field.squared_dist(x, return_reference=True)[1])
