"""Objects edited behind the library's back, odd buffers and extreme values:
answers stay right or a clear error comes, and failed calls change nothing."""

import numpy as np
import pytest

from helpers import tree_nodes
from vorn.field.geometry import GeometryCollectionRGJ, LineStringRGJ, PointRGJ
from vorn.field.perilmap import PerilMap
from vorn.field.quadtree import QuadNode


def test_collection_members_are_checked_at_every_use():
    a, b = PointRGJ([0, 0]), PointRGJ([4, 0], [[4, 0], [0, 1]])
    c = GeometryCollectionRGJ([a, b])
    x = np.array([[3.0, 0.5]])
    with pytest.raises(ValueError, match="at least one member"):
        c.rgjs = []
    c.rgjs.append(c)  # edited in place: refused when used
    with pytest.raises(ValueError, match="cannot hold a geometry collection"):
        c.eval(x)
    c.rgjs.pop()
    # matrices follow the members: after a reorder, and after a member's own change
    c.rgjs = [b, a]
    np.testing.assert_allclose(c.gradient(x), b.gradient(x))
    np.testing.assert_allclose(c.inv_repulsions[0], b.inv_repulsion)
    b.set_repulsion([[1, 0], [0, 9]])
    nearest = c.rgjs[c.squared_dist(x, return_reference=True)[1][0]]
    np.testing.assert_allclose(c.gradient(x), nearest.gradient(x))
    np.testing.assert_allclose(c.repulsion_vector(x), nearest.repulsion_vector(x))


def test_deeply_nested_collection_documents_are_refused_early():
    doc = {"type": "Point", "coordinates": [0, 0]}
    for _ in range(50_000):
        doc = {"type": "GeometryCollection", "geometries": [doc]}
    with pytest.raises(ValueError, match="nested"):
        GeometryCollectionRGJ([doc])


def test_tree_cycles_cannot_be_built_or_walked():
    a = QuadNode((0.0, 0.0), 1.0, 5)
    b = QuadNode((0.0, 0.0), 0.5, 6)
    a.children = [b, None, None, None]
    state = b.__reduce__()[2]
    cyclic = (state[0], state[1], state[2], 4) + state[4:9] + ([a, None, None, None], state[10])
    # b would become a's parent at depth 4 while a keeps b as its child
    b.__setstate__(cyclic)
    a.leaf = b.leaf = False
    f = PerilMap([PointRGJ([0, 0])], minimum_cell_size=...)
    with pytest.raises(ValueError, match="malformed"):
        f.quadtree.search_leaves(a)
    # a failed restore changes nothing
    node = f.quadtree.root
    before = node.__reduce__()[2]
    with pytest.raises(ValueError):
        node.__setstate__(before[:9] + ([QuadNode((0, 0), 1.0, 7), None, None, None], before[10]))
    assert node.__reduce__()[2][9] == before[9]


def test_replace_branch_checks_before_changing():
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([9, 9])], minimum_cell_size=...)
    t = f.quadtree
    leaves = set(t.leaves)
    with pytest.raises(ValueError, match="one level below"):
        t.replace_branch(t.root, "tl", QuadNode((0, 0), 1.0, 7))
    assert t.leaves == leaves


@pytest.mark.parametrize("bad, exc", [(np.nan, ValueError), ("1", TypeError), ([np.inf], ValueError),
                                      (10**30, OverflowError)])
def test_del_rgj_refuses_what_is_not_an_index(bad, exc):
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([1, 1]), PointRGJ([2, 2])])
    with pytest.raises(exc):
        f.delRGJ(bad)
    assert len(f) == 3
    f.delRGJ(1.7)  # fractions are truncated toward zero
    assert [g.coordinates.tolist() for g in f] == [[0, 0], [2, 2]]


def test_selection_is_read_once():
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([1, 1]), PointRGJ([5, 5])])
    d, ref = f.squared_dist([[5, 5]], filted_idx=iter([0, 2]), return_reference=True)
    assert d.tolist() == [0.0] and ref.tolist() == [2]
    d, ref = f.squared_dist([[5, 5]], filted_idx=(i for i in [-1]), return_reference=True)
    assert ref.tolist() == [-1]


def test_set_all_repulsion_rolls_back_when_the_tree_cannot_be_rebuilt():
    g = [PointRGJ([0, 0]), PointRGJ([3, 3])]
    f = PerilMap(g, minimum_cell_size=...)
    tree = f.quadtree
    f.size = [np.nan, np.nan]
    with pytest.raises(ValueError, match="finite"):
        f.set_all_repulsion(np.eye(2) * 4)
    assert f.quadtree is tree and all(np.array_equal(h.repulsion, np.eye(2)) for h in g)


def test_memoryview_points_are_held_while_used():
    buf = bytearray(np.ones((4, 2)).tobytes())
    view = memoryview(buf).cast("d", (4, 2))
    f = PerilMap([PointRGJ([1, 1])])
    np.testing.assert_array_equal(f.squared_dist_list(view), np.zeros((4, 1)))
    np.testing.assert_array_equal(f.eval(memoryview(np.array([1.0, 1.0]))), [1.0])


def test_overflowing_distances_are_far_not_near(on_route):
    g = PointRGJ([0, 0], [[1, 0.5], [0.5, 1]])
    x = np.array([[1e200, 1e200]])
    field = on_route([g])
    assert field.eval(x).tolist() == [0.0]
    assert field.squared_dist(x).tolist() == [np.inf]
    np.testing.assert_array_equal(field.gradient(x), [[0, 0]])
    assert g.squared_dist(x).tolist() == [np.inf] and g.eval(x).tolist() == [0.0]


def test_to_image_refuses_extreme_rectangles():
    f = PerilMap([PointRGJ([0, 0])], center_point=[0, 0], size=[2, 2])
    with pytest.raises(ValueError):
        f.to_image(4, size=[1.7e308, 1.7e308], margin=1e308)
    with pytest.raises(ValueError, match="too large"):
        f.to_image(10**9, size=[1, 0])


def test_a_line_string_without_segments_or_vertices_is_refused_at_use():
    line = LineStringRGJ([[0, 0], [1, 1]])
    line.lines_n = 0
    line.coordinates = np.zeros((0, 2))
    with pytest.raises(ValueError):
        PerilMap([line]).squared_dist([[0, 0]], return_reference=True)
