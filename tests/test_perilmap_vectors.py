import warnings

import numpy as np
import pytest

from helpers import scattered_field_geoms
from vorn.field.geometry import GeometryCollectionRGJ, LineStringRGJ, MultiPointRGJ, PointRGJ
from vorn.field.perilmap import PerilMap


@pytest.fixture(scope="module")
def mixed():
    geoms = scattered_field_geoms(12, seed=3, side=20.0) + [
        LineStringRGJ([[2, 18], [9, 15], [14, 19]], [[1.5, 0.3], [0.3, 0.6]]),
        GeometryCollectionRGJ([
            {"type": "Point", "coordinates": [18, 2], "repulsion": [[2, 0], [0, 1]]},
            {"type": "MultiPoint", "coordinates": [[15, 5], [17, 7]]},
        ]),
    ]
    return geoms


def fd(field, x, h=1e-6):
    return np.stack([(field.eval(x + h * e) - field.eval(x - h * e)) / (2 * h) for e in np.eye(2)], 1)


def test_flat_collection_order_and_references():
    g = [PointRGJ([0, 0]), MultiPointRGJ([[5, 0], [5, 5]])]
    f = PerilMap(g)
    x = np.array([[1.0, 1.0], [4.0, 1.0], [6.0, 6.0]])
    rows, refs = f.repulsion_vectors(x, return_reference=True)
    assert refs.tolist() == [0, 0, 0, 1, 1, 1] and refs.dtype == np.int64
    np.testing.assert_array_equal(rows[:3], g[0].repulsion_vector(x))
    np.testing.assert_array_equal(rows[3:], g[1].repulsion_vector(x))
    np.testing.assert_array_equal(f.repulsion_vectors(x), rows)
    rows, refs = f.contact_points(x, filted_idx=[1, 1], return_reference=True)
    assert refs.tolist() == [1] * 6
    np.testing.assert_array_equal(rows, np.concatenate([g[1].contact_point(x)] * 2))
    # without selection every part of every geometry answers
    rows, refs = f._repulsion_vectors_flat(x, min_dist_select=False, return_reference=True)
    assert rows.shape == (3 + 6, 2) and refs.tolist() == [0] * 3 + [1] * 6
    assert f._contact_points_flat(x, filted_idx=[-1]).shape == (3, 2)
    with pytest.raises(ValueError, match="empty selection"):
        f.repulsion_vectors(x, filted_idx=[])
    with pytest.raises(IndexError):
        f.contact_points(x, filted_idx=[0, 7])


def test_quadtree_route_rows_follow_the_groups():
    geoms = [PointRGJ([0, 0]), PointRGJ([30, 30])]
    tree = PerilMap(geoms, minimum_cell_size=...)
    x = np.array([[29.0, 29.0], [1.0, 0.0], [0.5, 0.5]])
    rows, refs = tree.repulsion_vectors(x, return_reference=True, max_depth=4)
    quads, groups = tree._PerilMap__group_points_by_quads_with_rgjs(x, max_depth=4)
    expected_rows, expected_refs = [], []
    for q, pts in groups.items():
        for g in quads[q].rgj_idx:
            expected_rows.append(geoms[g].repulsion_vector(x[pts]))
            expected_refs += [g] * len(pts)
    np.testing.assert_array_equal(rows, np.concatenate(expected_rows))
    assert refs.tolist() == expected_refs
    # an explicit selection ignores the tree
    assert tree.contact_points(x, filted_idx=[0]).shape == (3, 2)


def test_quadtree_route_without_any_geometry_gives_no_rows():
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([30, 30])], minimum_cell_size=...)
    stack = [f.quadtree.root]
    while stack:
        node = stack.pop()
        node.rgj_idx = []
        node.rgj_risks = []
        stack.extend(c for c in node.children if c is not None)
    rows, refs = f.repulsion_vectors([[5, 5]], return_reference=True)
    assert rows.shape == (0, 2) and refs.shape == (0,) and refs.dtype == np.int64
    assert f.contact_points([[5, 5]]).shape == (0, 2)
    np.testing.assert_array_equal(f.gradient([[5, 5]]), [[0, 0]])


def test_empty_field_answers():
    f = PerilMap()
    x = [[1.0, -2.0], [0.0, 3.0]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no NumPy warning for 0 * inf
        far = f.repulsion_vectors(x)
        rows, refs = f.contact_points(x, return_reference=True)
    np.testing.assert_array_equal(far, [[np.inf, -np.inf], [np.nan, np.inf]])
    np.testing.assert_array_equal(rows, far)
    assert refs.tolist() == [-1, -1]
    np.testing.assert_array_equal(f.gradient(x), np.zeros((2, 2)))
    assert f.gradient([3, 4]).shape == (1, 2)


def test_gradient_matches_finite_differences(mixed):
    direct = PerilMap(mixed)
    x = np.random.default_rng(0).uniform(-2, 22, size=(300, 2))
    g = direct.gradient(x)
    np.testing.assert_allclose(g, fd(direct, x), atol=1e-6)
    # each point takes the gradient of its nearest geometry
    ref = direct.squared_dist(x, return_reference=True)[1]
    for i in range(0, 300, 37):
        np.testing.assert_array_equal(g[i], mixed[ref[i]].gradient(x[i:i + 1])[0])


@pytest.mark.parametrize("depth", [2, 6])
def test_gradient_on_the_quadtree_route_sums_the_node(mixed, depth):
    # with a quadtree a point's gradient is the sum of the gradients of all
    # geometries its node lists, in the node's order
    tree = PerilMap(mixed, minimum_cell_size=...)
    x = np.random.default_rng(1).uniform(0, 20, size=(300, 2))
    quads, groups = tree._PerilMap__group_points_by_quads_with_rgjs(x, max_depth=depth)
    expected = np.zeros((len(x), 2))
    for q, rows in groups.items():
        for j in quads[q].rgj_idx:
            expected[rows] += mixed[j].gradient(x[rows])
    np.testing.assert_array_equal(tree.gradient(x, max_depth=depth), expected)
    assert any(len(quads[q].rgj_idx) > 1 for q in groups)  # sums really happen


def test_python_geometry_gradient_is_asked():
    class Scaled(PointRGJ):
        def gradient(self, x, min_dist_select=True):
            return 10 * super().gradient(x, min_dist_select)

    f = PerilMap([Scaled([0, 0]), PointRGJ([10, 10])])
    x = np.array([[0.5, 0.0], [9.0, 10.0]])
    g = f.gradient(x)
    np.testing.assert_allclose(g[0], 10 * PointRGJ([0, 0]).gradient(x[:1])[0])
    np.testing.assert_allclose(g[1], PointRGJ([10, 10]).gradient(x[1:])[0])


def test_vector_queries_reject_bad_points(mixed):
    f = PerilMap(mixed)
    for method in (f.repulsion_vectors, f.contact_points, f.gradient):
        for bad in ([[1, 2, 3]], [[np.nan, 0]], "x", None):
            with pytest.raises((ValueError, TypeError)):
                method(bad)


# ---- bounding boxes ---------------------------------------------------------------


def boxes():
    return [
        MultiPointRGJ([[0, 0], [4, 4]]),   # box [0, 4]^2
        MultiPointRGJ([[2, 2], [6, 6]]),   # box [2, 6]^2
        PointRGJ([50, 50]),
    ]


@pytest.mark.parametrize("tree", [False, True])
def test_find_and_in_bbox(tree):
    f = PerilMap(boxes(), minimum_cell_size=... if tree else None)
    assert f.in_bbox([3, 3]) and f.in_bbox(np.array([1, 1]))
    assert not f.in_bbox([10, 30])
    hits = f.find_bbox([3, 3])
    assert hits.dtype == np.intp and sorted(hits.tolist()) == [0, 1]
    none = f.find_bbox([10, 30])
    assert none.dtype == np.intp and none.size == 0
    np.testing.assert_array_equal(f.find_bbox([3, 3], filted_idx=[1, 1, 2]), [1, 1])
    assert not f.in_bbox([3, 3], filted_idx=[])
    with pytest.raises(ValueError):
        f.in_bbox([np.nan, 3])
    with pytest.raises(IndexError):
        f.find_bbox([3, 3], filted_idx=[9])


def test_empty_field_boxes():
    f = PerilMap()
    assert f.in_bbox([0, 0]) is False
    out = f.find_bbox([0, 0])
    assert out.dtype == np.intp and out.size == 0


def test_quadtree_box_search_prefers_the_deepest_node():
    # geometry 0 has a huge box whose geometry is far away; geometry 1 sits at the point
    far_box = MultiPointRGJ([[0, 0], [100, 100]])
    near = PointRGJ([60, 60])
    f = PerilMap([far_box, near], minimum_cell_size=...)
    deepest = f.quadtree.find_quads_chain([[60, 60]], max_depth=3)[0][-1]
    assert 1 in deepest.rgj_idx and 0 not in deepest.rgj_idx
    assert f.find_bbox([60, 60]).tolist() == [1]
    assert sorted(PerilMap([far_box, near]).find_bbox([60, 60]).tolist()) == [0, 1]
    # without a hit below, the search widens to coarser nodes
    assert f.find_bbox([30, 70]).tolist() == [0]
    # in_bbox only asks the point's node
    assert not f.in_bbox([30, 70]) and PerilMap([far_box, near]).in_bbox([30, 70])
