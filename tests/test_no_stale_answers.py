"""Queries reuse what they read from the geometries between calls; every
kind of edit must still show in the very next answer. The reference is a
pickled copy of the edited field, which has read nothing yet."""

import pickle

import numpy as np
import pytest

from helpers import tree_nodes
from vorn.field.geometry import (
    GeometryCollectionRGJ,
    LineStringRGJ,
    MultiLineStringRGJ,
    MultiPointRGJ,
    PointRGJ,
)
from vorn.field.perilmap import PerilMap

X = np.stack(np.meshgrid(np.linspace(-2, 9, 12), np.linspace(-2, 7, 10)), -1).reshape(-1, 2)


def answers(f):
    d2, ref = f.squared_dist(X, return_reference=True, max_depth=8)
    return [
        f.eval(X, max_depth=8),
        d2,
        ref,
        f.squared_dist(X, scaled=False, max_depth=8),
        f.squared_dist(X, inverted=False, max_depth=8),
        f.gradient(X, max_depth=8),
    ]


@pytest.fixture
def field(on_route):
    rep = np.array([[1.5, 0.2], [0.1, 0.7]])
    return on_route(
        [
            PointRGJ([0.0, 0.0]),
            MultiPointRGJ([[3.0, 1.0], [4.0, 2.0]], rep),
            LineStringRGJ([[0.0, 5.0], [3.0, 6.0], [6.0, 4.0]]),
            MultiLineStringRGJ([[[7.0, 0.0], [8.0, 3.0]], [[5.0, -1.0]]], rep),
            GeometryCollectionRGJ([PointRGJ([1.0, 3.0]), LineStringRGJ([[2.0, 2.0], [2.5, 4.0]])]),
        ]
    )


def set_node_lists(f):
    for node in tree_nodes(f.quadtree.root):
        node.rgj_idx = np.array([1])
        node.rgj_risks = np.array([np.inf])


EDITS = {
    "item replaced": lambda f: f.rgjs.__setitem__(1, PointRGJ([5.0, 5.0])),
    "item appended": lambda f: f.rgjs.append(PointRGJ([2.0, -1.0])),
    "list replaced": lambda f: setattr(f, "rgjs", list(reversed(f.rgjs))),
    "coordinates assigned": lambda f: setattr(f[0], "coordinates", np.array([1.0, 1.0])),
    "metric assigned": lambda f: setattr(f[0], "inv_repulsion", np.array([[3.0, 0.0], [0.0, 0.2]])),
    "repulsion assigned": lambda f: setattr(f[1], "repulsion", np.array([[3.0, 0.0], [0.0, 0.2]])),
    "metric as a list": lambda f: setattr(f[0], "inv_repulsion", [[3.0, 0.0], [0.0, 0.2]]),
    "set_coordinates": lambda f: f[2].set_coordinates([[1.0, 1.0], [2.0, 5.0]]),
    "set_repulsion": lambda f: f[1].set_repulsion([[0.2, 0.0], [0.0, 3.0]]),
    "re-initialised": lambda f: f[0].__init__([6.0, 6.0]),
    "point moved in place": lambda f: f[0].coordinates.__setitem__(0, 3.0),
    "multipoint moved in place": lambda f: f[1].coordinates.__setitem__((1, 1), -1.0),
    "metric changed in place": lambda f: f[1].inv_repulsion.__setitem__((0, 0), 4.0),
    "segment table in place": lambda f: f[2]._p1.__setitem__((0, 0), 2.0),
    "lone vertex in place": lambda f: f[3].coordinates[1].__setitem__((0, 1), 2.0),
    "segment count assigned": lambda f: (
        setattr(f[2], "_p1", f[2]._p1[:1].copy()),
        setattr(f[2], "_v", f[2]._v[:1].copy()),
        setattr(f[2], "lines_n", 1),
    ),
    "segment tables assigned": lambda f: (setattr(f[2], "_p1", f[2]._p1 + 1.0), setattr(f[2], "_v", f[2]._v * 2.0)),
    "polyline appended in place": lambda f: f[3].coordinates.append(np.array([[9.0, 6.0]])),
    "collection member replaced": lambda f: f[4].rgjs.__setitem__(0, PointRGJ([6.0, 1.0])),
    "collection member edited": lambda f: f[4].rgjs[1].set_coordinates([[0.0, 0.0], [1.0, 1.0]]),
    "collection member moved in place": lambda f: f[4].rgjs[0].coordinates.__setitem__(1, 5.0),
    "geometry removed": lambda f: f.delRGJ(1),
    "geometry added": lambda f: f.addRGJ(PointRGJ([8.0, 6.0])),
    "all repulsions set": lambda f: f.set_all_repulsion([[2.0, 0.0], [0.0, 0.5]]),
}


@pytest.mark.parametrize("name", list(EDITS))
def test_an_edit_shows_in_the_next_answer(field, name):
    before = answers(field)
    EDITS[name](field)
    after = answers(field)
    for got, want in zip(after, answers(pickle.loads(pickle.dumps(field)))):
        np.testing.assert_array_equal(got, want)
    if not (name == "item appended" and field.quadtree is not None):  # no node lists it
        assert any(not np.array_equal(a, b) for a, b in zip(before, after))


def test_tree_nodes_edited_from_python_show_in_the_next_answer():
    f = PerilMap([PointRGJ([0.0, 0.0]), PointRGJ([4.0, 4.0])], minimum_cell_size=...)
    before = answers(f)
    set_node_lists(f)
    after = answers(f)
    for got, want in zip(after, answers(pickle.loads(pickle.dumps(f)))):
        np.testing.assert_array_equal(got, want)
    assert not np.array_equal(before[0], after[0])


def test_an_edit_made_by_a_geometry_during_a_query_shows_in_the_next_one():
    class Mover(PointRGJ):
        def squared_dist(self, x, **kw):
            other.set_coordinates([9.0, 9.0])
            return super().squared_dist(x, **kw)

    other = PointRGJ([0.5, 0.5])
    f = PerilMap([other, Mover([4.0, 4.0])])
    f.squared_dist(X)
    want = PerilMap([PointRGJ([9.0, 9.0]), PointRGJ([4.0, 4.0])]).squared_dist(X)
    np.testing.assert_array_equal(f.squared_dist(X), want)



def test_a_class_assigned_to_a_geometry_shows_in_the_next_answer(on_route):
    class Flat(PointRGJ):
        __slots__ = ()  # the layout of PointRGJ, so that __class__ can be assigned

        def squared_dist(self, x, scaled=True, inverted=True):
            return np.full(len(np.atleast_2d(x)), 0.25)

        def eval(self, x):
            return np.exp(-self.squared_dist(x))

    f = on_route([PointRGJ([0.0, 0.0]), PointRGJ([40.0, 40.0])])
    answers(f)
    f[1].__class__ = Flat
    fresh = PerilMap(list(f.rgjs))
    fresh.quadtree = f.quadtree  # the same node lists, read by a field with no caches yet
    for got, want in zip(answers(f), answers(fresh)):
        np.testing.assert_array_equal(got, want)

BOX_EDITS = {
    "nothing": lambda f: None,
    "geometry moved": lambda f: f[0].set_coordinates([-7.0, 2.0]),
    "bbox assigned": lambda f: setattr(f[1], "bbox", np.array([[-9.0, 0.0], [1.0, 12.0]])),
    "writable bbox edited": lambda f: (
        setattr(f[1], "bbox", np.array([[0.0, 0.0], [1.0, 1.0]])),
        f[1].bbox.__setitem__((0, 0), -20.0),
    ),
    "item replaced": lambda f: f.rgjs.__setitem__(0, PointRGJ([30.0, 30.0])),
    "item removed from the list": lambda f: f.rgjs.pop(),
    "list replaced": lambda f: setattr(f, "rgjs", [PointRGJ([-3.0, -3.0])]),
    "geometry removed": lambda f: f.delRGJ(0),
}


@pytest.mark.parametrize("name", list(BOX_EDITS))
def test_additions_keep_the_box_that_reload_bbox_computes(name):
    f = PerilMap([PointRGJ([0.0, 0.0]), MultiPointRGJ([[1.0, 1.0], [2.0, 5.0]])])
    f.addRGJ(LineStringRGJ([[3.0, 3.0], [4.0, -1.0]]))
    BOX_EDITS[name](f)
    for k in range(3):
        f.addRGJ(PointRGJ([float(k), 2.0 * k]))
        got = f.bbox.copy()
        np.testing.assert_array_equal(got, f.reload_bbox())
        np.testing.assert_array_equal(f.center_point, (f.bbox / 2).sum(0))


def test_a_geometry_box_is_derived_and_cannot_be_edited_in_place():
    g = LineStringRGJ([[0.0, 0.0], [2.0, 1.0]])
    with pytest.raises(ValueError, match="read-only"):
        g.bbox[0, 0] = -5.0
    with pytest.raises(ValueError):
        g.bbox.setflags(write=True)


def test_a_failed_reinitialisation_that_queried_the_field_keeps_later_edits_visible():
    g = PointRGJ([0.0, 0.0])
    fields = []

    class Refused:
        def __array__(self, dtype=None, copy=None):
            fields.append(PerilMap([g]))
            fields[0].eval(X)
            raise ValueError("refused")

    with pytest.raises(ValueError):
        g.__init__(Refused())
    g.set_coordinates([5.0, 5.0])
    np.testing.assert_array_equal(fields[0].eval(X), PerilMap([PointRGJ([5.0, 5.0])]).eval(X))


class Shrinking(list):
    """A geometry list whose length is not what it holds."""

    def __len__(self):
        return super().__len__() + 5


def test_a_list_whose_length_lies_is_refused(on_route):
    f = on_route([PointRGJ([0.0, 0.0]), PointRGJ([3.0, 1.0])])
    f.rgjs = Shrinking(f.rgjs)
    for query in (f.eval, f.squared_dist, f.gradient, f.squared_dist_list):
        with pytest.raises((RuntimeError, IndexError)):
            query(X)


def test_a_finalizer_that_clears_the_list_while_the_query_reads_it():
    class Bomb:
        def __del__(self):
            f.rgjs.clear()

    first = PointRGJ([0.0, 0.0], properties={"bomb": Bomb()})
    f = PerilMap([first] + [PointRGJ([float(i), 1.0]) for i in range(100)])
    f.eval(X)
    f.rgjs[0] = PointRGJ([50.0, 50.0])
    f.reload_bbox()
    del first
    try:
        f.eval(X)
    except RuntimeError:
        pass
    f.eval(X)  # whatever the list holds now, the field answers from it


@pytest.mark.parametrize(
    "remove",
    [lambda f: f.delRGJ(1), lambda f: setattr(f, "rgjs", [f[0]])],
    ids=["delRGJ", "list replaced"],
)
def test_a_removed_geometry_is_not_kept_alive_by_what_queries_read(on_route, remove):
    import weakref

    g = PointRGJ([1.0, 1.0])
    f = on_route([PointRGJ([0.0, 0.0]), g])
    f.eval(X)
    f.gradient(X)
    ref = weakref.ref(g)
    remove(f)
    del g
    assert ref() is None


def test_node_lists_keep_their_identity_and_edits_in_place_show():
    f = PerilMap([PointRGJ([0.0, 0.0]), PointRGJ([4.0, 4.0])], minimum_cell_size=...)
    tree = f.quadtree
    assert tree.root is tree.root
    node = tree.find_quad(np.array([[0.0, 0.0]]), max_depth=8)[0]
    assert node.rgj_idx is node.rgj_idx and node.rgj_risks is node.rgj_risks
    before = f.eval(X, max_depth=8)
    node.rgj_idx[:] = 1  # in place: this cell now answers from the far geometry
    after = f.eval(X, max_depth=8)
    np.testing.assert_array_equal(after, pickle.loads(pickle.dumps(f)).eval(X, max_depth=8))
    assert not np.array_equal(before, after)
