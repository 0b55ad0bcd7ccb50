import warnings

import numpy as np
import pytest

from helpers import brute_point_d2, scattered_field_geoms, tree_nodes
from vorn.field.geometry import MultiPointRGJ, PointRGJ
from vorn.field.perilmap import PerilMap
from vorn.field.quadtree import QuadTree


def brute_field(geoms, x):
    """(n, G) squared distances of x to every geometry, straight from the formula."""
    return np.stack(
        [brute_point_d2(x, np.atleast_2d(g.coordinates), g.inv_repulsion) for g in geoms], axis=1
    )


@pytest.fixture(scope="module")
def geoms():
    return scattered_field_geoms(60, seed=7)


@pytest.fixture(scope="module")
def both(geoms):
    return PerilMap(geoms), PerilMap(geoms, minimum_cell_size=...)


@pytest.fixture(scope="module", params=["direct", "tree"])
def each(request, both):
    """The field of `both` whose queries take the named route."""
    return both[request.param == "tree"]


def inside_points(field, n, seed):
    rng = np.random.default_rng(seed)
    t = field.quadtree
    h = t.size[0] / 2
    return rng.uniform(t.center - h, t.center + h, size=(n, 2))


def test_direct_route_matches_formula(both, geoms):
    direct, _ = both
    x = np.random.default_rng(1).uniform(-5, 35, size=(300, 2))
    d2 = brute_field(geoms, x)
    np.testing.assert_allclose(direct.eval(x), np.exp(-d2.min(axis=1)), rtol=1e-12, atol=1e-300)
    d, ref = direct.squared_dist(x, return_reference=True)
    np.testing.assert_allclose(d, d2.min(axis=1), rtol=1e-12)
    np.testing.assert_array_equal(ref, d2.argmin(axis=1))
    np.testing.assert_allclose(direct.squared_dist_list(x), d2, rtol=1e-12)
    np.testing.assert_array_equal(direct(x), direct.eval(x))


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("max_depth", [0, 2, 3, 10])
def test_quadtree_route_within_epsilon_of_direct(both, seed, max_depth):
    direct, tree = both
    x = inside_points(tree, 400, seed)
    a = direct.eval(x)
    b = tree.eval(x, max_depth=max_depth)
    assert np.all(np.abs(a - b) <= tree.quadtree.risk_epsilon)
    assert np.all(b <= a)  # the tree only leaves out geometries
    # where some geometry reaches epsilon, the nearest one is always listed
    d_direct, r_direct = direct.squared_dist(x, return_reference=True)
    d_tree, r_tree = tree.squared_dist(x, return_reference=True, max_depth=max_depth)
    near = np.exp(-d_direct) >= tree.quadtree.risk_epsilon
    np.testing.assert_array_equal(d_tree[near], d_direct[near])
    np.testing.assert_array_equal(r_tree[near], r_direct[near])


def test_points_outside_the_tree_get_the_direct_answer(both):
    direct, tree = both
    x = np.array([[-40.0, 5.0], [80.0, 80.0], [15.0, -60.0]])
    np.testing.assert_array_equal(tree.eval(x, max_depth=10), direct.eval(x))
    np.testing.assert_array_equal(tree.squared_dist(x), direct.squared_dist(x))


def test_quadtree_distance_matrix(both):
    direct, tree = both
    x = inside_points(tree, 50, 9)
    full = direct.squared_dist_list(x)
    m = tree.squared_dist_list(x, max_depth=3)
    assert m.shape == full.shape
    finite = np.isfinite(m)
    np.testing.assert_array_equal(m[finite], full[finite])
    # exactly the geometries of each point's node are consulted
    quads, groups = tree._PerilMap__group_points_by_quads_with_rgjs(x, max_depth=3)
    for q, rows in groups.items():
        listed = np.zeros(len(tree), bool)
        listed[quads[q].rgj_idx] = True
        assert np.all(finite[rows] == listed)


def test_grouping_routine(both):
    _, tree = both
    x = inside_points(tree, 100, 4)
    quads, groups = tree._PerilMap__group_points_by_quads_with_rgjs(x)
    assert type(groups).__name__ == "defaultdict" and list(groups) == list(range(len(quads)))
    assert sorted(i for rows in groups.values() for i in rows) == list(range(100))
    chains = tree.quadtree.find_quads_chain(x, max_depth=3)
    for q, rows in groups.items():
        assert rows == sorted(rows)
        for i in rows:
            chain = chains[i]
            with_geoms = [n for n in chain if len(n.rgj_idx)]
            assert quads[q] is (with_geoms[-1] if with_geoms else chain[0])
    first_seen = []
    for i in range(100):
        q = next(q for q, rows in groups.items() if i in rows)
        if q not in first_seen:
            first_seen.append(q)
    assert first_seen == list(range(len(quads)))
    with pytest.raises(TypeError):
        PerilMap()._PerilMap__group_points_by_quads_with_rgjs(x)


def test_python_subclass_and_foreign_tree_are_asked_through_python(geoms):
    class Doubled(PointRGJ):
        calls = 0

        def squared_dist(self, x, scaled=True, inverted=True):
            Doubled.calls += 1
            return 2 * super().squared_dist(x, scaled, inverted)

    special = Doubled([15, 15])
    field = PerilMap(list(geoms) + [special], minimum_cell_size=...)
    x = np.array([[15.0, 15.5], [15.2, 14.0]])
    expected = np.maximum(PerilMap(list(geoms)).eval(x), np.exp(-2 * brute_point_d2(x, [[15, 15]], np.eye(2))))
    np.testing.assert_allclose(PerilMap(list(geoms) + [special]).eval(x), expected, rtol=1e-12)
    np.testing.assert_allclose(field.eval(x, max_depth=5), expected, atol=0.01)
    assert Doubled.calls >= 2

    class Wrapped:
        """A tree offering only the documented calls."""

        def __init__(self, tree):
            self.tree = tree

        def find_quads_chain(self, points, max_depth):
            return self.tree.find_quads_chain(points, max_depth=max_depth)

    plain = PerilMap(list(geoms), minimum_cell_size=...)
    y = inside_points(plain, 200, 5)
    native = plain.eval(y, max_depth=4), plain.squared_dist(y, return_reference=True, max_depth=4)
    plain.quadtree = Wrapped(plain.quadtree)
    np.testing.assert_array_equal(plain.eval(y, max_depth=4), native[0])
    d, r = plain.squared_dist(y, return_reference=True, max_depth=4)
    np.testing.assert_array_equal(d, native[1][0])
    np.testing.assert_array_equal(r, native[1][1])


def test_filted_idx(both, each, geoms):
    # an explicit selection always takes the direct route
    x = inside_points(both[1], 20, 2)
    d2 = brute_field(geoms, x)
    np.testing.assert_allclose(each.eval(x, filted_idx=[3, -1]), np.exp(-d2[:, [3, -1]].min(1)))
    np.testing.assert_allclose(each.squared_dist_list(x, filted_idx=[5, 2, 5]), d2[:, [5, 2, 5]])
    np.testing.assert_array_equal(each.eval(x, filted_idx=[]), np.zeros(20))
    with pytest.raises(IndexError):
        each.eval(x, filted_idx=[len(geoms)])
    with pytest.raises(TypeError):
        each.eval(x, filted_idx=[1.5])
    with pytest.raises(ValueError, match="filted_idx is empty"):
        each.squared_dist(x, filted_idx=[])
    with pytest.warns(UserWarning, match="There are not any RGJs elements in the field"):
        assert each.squared_dist_list(x, filted_idx=[]).shape == (20, 0)


def test_reference_ties(on_route):
    twins = [PointRGJ([0, 0]), PointRGJ([2, 0]), PointRGJ([2, 0])]
    x = [[2.0, 1.0], [1.0, 0.0]]
    assert on_route(twins).squared_dist(x, return_reference=True)[1].tolist() == [1, 0]
    direct = PerilMap(twins)
    assert direct.squared_dist(x, filted_idx=[2, 1], return_reference=True)[1].tolist() == [2, 2]


def test_empty_field_answers(on_route):
    field = on_route([])
    np.testing.assert_array_equal(field.eval([[0, 0], [1, 1]]), [0.0, 0.0])
    with pytest.warns(UserWarning, match="There are not any RGJs elements in the field"):
        d, r = field.squared_dist([[0, 0]], return_reference=True)
    assert d.tolist() == [np.inf] and r.tolist() == [-1.0]
    with pytest.warns(UserWarning, match="There are not any RGJs elements in the field"):
        assert PerilMap().squared_dist_list([[0, 0]]).shape == (1, 0)
    with pytest.warns(UserWarning, match=r"There are no RGJs in the field\."):
        m = PerilMap([], minimum_cell_size=1.0).squared_dist_list([[0, 0]])
    assert m.shape == (1, 1) and np.isinf(m).all()


def test_node_without_geometries_answers_nothing():
    field = PerilMap([PointRGJ([0, 0]), PointRGJ([10, 10])], minimum_cell_size=...)
    x = [[5.0, 5.0]]
    for node in tree_nodes(field.quadtree.root):  # a tree that lists nothing anywhere
        node.rgj_idx = []
        node.rgj_risks = []
    assert field.eval(x).tolist() == [0.0]
    d, r = field.squared_dist(x, return_reference=True)
    assert d.tolist() == [np.inf] and r.tolist() == [0]
    assert np.isinf(field.squared_dist_list(x)).all()


def test_single_pair_is_one_point(each):
    assert each.eval([3, 4]).shape == (1,)
    assert each.squared_dist([3, 4]).shape == (1,)
    assert each.squared_dist_list([3, 4]).shape == (1, len(each))


@pytest.mark.parametrize("bad, exc", [([[1, 2, 3]], ValueError), ("xy", TypeError),
                                      ([[np.nan, 1]], ValueError), ([[1, 2], [3]], ValueError),
                                      (None, TypeError)])
def test_bad_points_are_refused(each, bad, exc):
    with pytest.raises(exc):
        each.eval(bad)
    with pytest.raises(exc):
        each.squared_dist(bad)


def test_depth_and_empty_point_sets(both):
    direct, tree = both
    with pytest.raises(ValueError, match="max_depth"):
        tree.eval([1, 1], max_depth=-1)
    assert direct.eval(np.zeros((0, 2))).shape == (0,)


def test_per_geometry_queries(geoms):
    field = PerilMap(geoms)
    x = np.array([[1, 2], [3, 4], [5, 6]])  # integers
    d2 = brute_field(geoms, x)
    np.testing.assert_allclose(field.eval_per(x, [4, 0, 4]), np.exp(-d2[[0, 1, 2], [4, 0, 4]]))
    d = field.squared_dist_per(x, [1, 2, 1])
    assert d.dtype == np.float64
    np.testing.assert_allclose(d, d2[[0, 1, 2], [1, 2, 1]])
    msg = "The number of points doesn't match the number of indexes"
    with pytest.raises(RuntimeError, match=msg):
        field.eval_per(x, [0])
    with pytest.raises(TypeError):
        field.eval_per(x)
    with pytest.raises(RuntimeError, match=msg):
        field.squared_dist_per(x)
    with pytest.warns(UserWarning, match="Each point matched with each rgj"):
        np.testing.assert_allclose(field.squared_dist_per(x, [7]), d2[[0, 1, 2], [0, 1, 2]])
    with pytest.raises(IndexError):
        field.eval_per(x, [0, 1, 999])


# ---- a query answers from the state at its start ------------------------------------------


class Meddler(PointRGJ):
    """A point whose query methods run `Meddler.edit` once, in the middle of a query."""

    edit = None

    def _meddle(self):
        edit, Meddler.edit = Meddler.edit, None
        if edit is not None:
            edit()

    def eval(self, x):
        self._meddle()
        return super().eval(x)

    def squared_dist(self, x, scaled=True, inverted=True):
        self._meddle()
        return super().squared_dist(x, scaled, inverted)

    def gradient(self, x, min_dist_select=True):
        self._meddle()
        return super().gradient(x, min_dist_select)

    def repulsion_vector(self, x, min_dist_select=True, **kwargs):
        self._meddle()
        return super().repulsion_vector(x, min_dist_select=min_dist_select)

    def contact_point(self, x, min_dist_select=True):
        self._meddle()
        return super().contact_point(x, min_dist_select)

    def in_bbox(self, point):
        self._meddle()
        return super().in_bbox(point)


def meddled_field(tree):
    geoms = [Meddler([0, 0]), PointRGJ([10, 0]), PointRGJ([20, 0]), PointRGJ([30, 0])]
    return PerilMap(geoms, minimum_cell_size=1.0 if tree else None)


QUERIES = {
    "eval": lambda f, x: f.eval(x, max_depth=8),
    "squared_dist": lambda f, x: f.squared_dist(x, return_reference=True, max_depth=8),
    "squared_dist_list": lambda f, x: f.squared_dist_list(x, max_depth=8),
    "gradient": lambda f, x: f.gradient(x, max_depth=8),
    "repulsion_vectors": lambda f, x: f.repulsion_vectors(x, return_reference=True, max_depth=8),
    "contact_points": lambda f, x: f.contact_points(x, max_depth=8),
    "find_bbox": lambda f, x: f.find_bbox(x[0], max_depth=8),
    "in_bbox": lambda f, x: f.in_bbox([30, 0], max_depth=8),
}
EDITS = {
    "delete the asked geometry": lambda f: f.delRGJ(0),
    "delete a later one": lambda f: f.delRGJ(1),
    "add one": lambda f: f.addRGJ(PointRGJ([10, 0.1])),
}


@pytest.mark.parametrize("tree", [False, True], ids=["direct", "tree"])
@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("edit", EDITS)
def test_a_query_answers_from_the_state_at_its_start(tree, query, edit):
    x = np.array([[0.0, 0.1], [10.0, 0.1], [20.0, 0.1], [30.0, 0.1]])
    expected = QUERIES[query](meddled_field(tree), x)
    f = meddled_field(tree)
    Meddler.edit = lambda: EDITS[edit](f)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = QUERIES[query](f, x)
    if query != "in_bbox":
        assert Meddler.edit is None  # the edit ran during the query
    for a, b in zip(np.atleast_1d(got) if not isinstance(got, tuple) else got,
                    np.atleast_1d(expected) if not isinstance(expected, tuple) else expected):
        np.testing.assert_array_equal(a, b)
    Meddler.edit = None


def test_max_depth_none_reaches_the_leaves(both):
    _, tree = both
    x = inside_points(tree, 50, 9)
    for query in (tree.eval, tree.squared_dist, tree.gradient, tree.contact_points):
        np.testing.assert_array_equal(query(x, max_depth=None), query(x, max_depth=64))


def test_argument_conversions_run_before_the_query_reads_the_field():
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([5, 5]), PointRGJ([9, 0])], minimum_cell_size=1.0)

    class Deleting:
        def __index__(self):
            f.delRGJ(0)
            return 8

    # the geometry at (9, 0) is found whichever state the query reads, as long
    # as the list and the tree are read together
    assert f.eval([[9, 0]], max_depth=Deleting()).tolist() == [1.0]
    assert f.find_bbox([9, 0], max_depth=Deleting()).tolist() == [0]


@pytest.mark.parametrize("query", ["eval", "squared_dist"])
@pytest.mark.parametrize("points", [1, 5, 40])
@pytest.mark.parametrize("count", [3, 200])  # a few geometries, and enough for a one-pass sweep
def test_a_metric_made_not_finite_in_place_is_refused(count, points, query):
    geoms = [PointRGJ([float(i), 0.0]) for i in range(count)]
    f = PerilMap(geoms)
    x = np.zeros((points, 2))
    getattr(f, query)(x)
    geoms[count // 2].inv_repulsion[1, 1] = np.inf
    with pytest.raises(ValueError, match="inv_repulsion must hold finite numbers"):
        getattr(f, query)(x)
