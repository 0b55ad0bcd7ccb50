import gc
import weakref

import numpy as np
import pytest

from helpers import scattered_field_geoms, tree_nodes
from vorn.field.geometry import LineStringRGJ, PointRGJ
from vorn.field.perilmap import PerilMap
from vorn.field.quadtree import QuadNode, QuadTree


@pytest.fixture(scope="module")
def field():
    return PerilMap(scattered_field_geoms(40), minimum_cell_size=...)


def cell_bounds(node):
    cx, cy = node.center
    h = node.size / 2
    return cx - h, cx + h, cy - h, cy + h


def test_tree_settings_and_shape(field):
    t = field.quadtree
    assert t.field is field
    np.testing.assert_array_equal(t.size, [max(field.size)] * 2)
    np.testing.assert_array_equal(t.center, field.center_point)
    assert t.min_sector_size == pytest.approx(max(field.size) / 64)
    assert t.max_sector_size == np.inf and t.risk_epsilon == 0.01 and t.conservative_tol == 0.05
    assert t.conservative is False
    nodes = tree_nodes(t.root)
    assert {n for n in nodes if n.leaf} == t.leaves == t.search_leaves(t.root)
    np.testing.assert_array_equal(np.sort(t.root.rgj_idx), np.arange(len(field)))
    for n in nodes:
        assert n.size >= t.min_sector_size or n.depth == 0
        assert len(n.children) == len(QuadNode.chdToIdx) == 4
        assert len(n.neighbors) == len(QuadNode.nghToIdx) == 8
        assert n.rgj_idx.dtype == np.int64 and n.rgj_risks.shape == n.rgj_idx.shape
        assert n.boundary_max_range == (n.rgj_risks.max() if len(n.rgj_risks) else 0.0)
        assert n.boundary_zone == (0 if np.isinf(n.boundary_max_range) else 1)
        if not n.leaf:
            assert [n[k] for k in ("tl", "tr", "bl", "br")] == n.children
            below = set().union(*(set(c.rgj_idx) for c in n.children))
            assert below <= set(n.rgj_idx)
        else:
            assert n["tl"] is None
    with pytest.raises(KeyError):
        t.root["middle"]


def test_cells_list_exactly_the_geometries_that_reach_epsilon(field):
    """Listed: risk reaches risk_epsilon somewhere in the cell; unlisted: it
    never does (checked on a dense grid of each cell)."""
    t = field.quadtree
    rng = np.random.default_rng(3)
    leaves = list(t.leaves)
    for node in rng.choice(leaves, size=25, replace=False):
        x0, x1, y0, y1 = cell_bounds(node)
        gx, gy = np.meshgrid(np.linspace(x0, x1, 41), np.linspace(y0, y1, 41))
        grid = np.column_stack([gx.ravel(), gy.ravel()])
        listed = set(node.rgj_idx.tolist())
        for g, geom in enumerate(field):
            peak = geom.eval(grid).max()
            if g in listed:
                bound = node.rgj_risks[list(node.rgj_idx).index(g)]
                assert peak <= bound + 1e-12
                assert bound >= t.risk_epsilon or np.isinf(bound)
            else:
                assert peak < t.risk_epsilon


def test_find_quads_chain_and_find_quad(field):
    t = field.quadtree
    pts = np.array([[5.0, 5.0], [20.0, 12.5], [1e6, 0.0]])
    for depth in (0, 1, 3, 50):
        chains = t.find_quads_chain(pts, max_depth=depth)
        assert len(chains) == 3
        for p, chain in zip(pts, chains):
            assert chain[0] is t.root and len(chain) <= depth + 1
            for parent, child in zip(chain, chain[1:]):
                assert child.depth == parent.depth + 1 and child in parent.children
                x0, x1, y0, y1 = cell_bounds(child)
                assert x0 <= p[0] <= x1 and y0 <= p[1] <= y1
        assert [c[-1] for c in chains] == t.find_quad(pts, max_depth=depth)
    assert t.find_quads_chain([1e6, 0], max_depth=5) == [[t.root]]  # outside: root only
    with pytest.raises(ValueError):
        t.find_quad(pts, max_depth=-1)
    with pytest.raises(ValueError):
        t.find_quad([[1, 2, 3]])


@pytest.mark.parametrize(
    "kwargs, match",
    [
        (dict(minimum_length_limit=0), "levels"),
        (dict(minimum_length_limit=-2.0), "minimum_length_limit"),
        (dict(minimum_length_limit=np.nan), "minimum_length_limit"),
        (dict(maximum_length_limit=0), "maximum_length_limit"),
        (dict(risk_epsilon=0), "risk_epsilon"),
        (dict(conservative_tol=np.nan), "conservative_tol"),
        (dict(minimum_length_limit=1e-12), "levels"),
        (dict(minimum_length_limit=50.0, maximum_length_limit=1e-12), "levels"),
    ],
)
def test_tree_rejects_bad_settings(field, kwargs, match):
    with pytest.raises(ValueError, match=match):
        QuadTree(field, **kwargs)


def test_tree_variants():
    empty = PerilMap([], minimum_cell_size=1.0)
    assert empty.quadtree.root.leaf and len(empty.quadtree.root.rgj_idx) == 0
    one = PerilMap([PointRGJ([3, 4])], minimum_cell_size=...)
    assert one.quadtree.root.leaf  # a field of zero size is one cell
    f = PerilMap(scattered_field_geoms(10))
    flat = QuadTree(f, build_tree=False)
    assert flat.root.leaf and flat.leaves == {flat.root}
    capped = QuadTree(f, minimum_length_limit=100.0, maximum_length_limit=8.0)
    assert all(n.size <= 8.0 for n in capped.leaves)
    big = QuadTree(f, size=[100.0, 50.0])
    np.testing.assert_array_equal(big.size, [100.0, 100.0])


def test_tree_edit_calls():
    f = PerilMap(scattered_field_geoms(12), minimum_cell_size=...)
    t = f.quadtree
    node = t.root["tl"]
    below = t.search_leaves(node)
    t.replace_branch(t.root, "tl", None)
    assert t.root["tl"] is None and not (below & t.leaves)
    t.replace_branch(t.root, "tl", node)
    assert below <= t.leaves
    node.children = [None] * 4
    t.leaves -= below
    t.mark_leaf(node)
    assert node.leaf and node in t.leaves
    with pytest.raises(TypeError):
        node.children = [1, None, None, None]
    with pytest.raises(ValueError):
        node.children = [None]
    with pytest.raises(TypeError):
        node.rgj_idx = [0.5]
    with pytest.raises(TypeError):
        t.leaves = [node]
    with pytest.raises(KeyError):
        t.replace_branch(t.root, "xx", None)


def test_field_and_tree_cycle_is_collected():
    f = PerilMap(scattered_field_geoms(5), minimum_cell_size=...)
    refs = [weakref.ref(f), weakref.ref(f.quadtree), weakref.ref(f.quadtree.root)]
    del f
    gc.collect()
    assert all(r() is None for r in refs)


# ---- cell arithmetic across the double range --------------------------------------

# two points 1e-4 apart near x = 1e6: the extent's largest coordinate is about
# 1e6, whose unit in the last place is 2^-33, so cells must keep 2^10 of them
NEAR_1E6 = [[1e6, 0.0], [1e6 + 1e-4, 1e-4]]
LIMIT_1E6 = 1024 * 2.0**-33


@pytest.mark.parametrize(
    "kwargs, smallest_leaf",
    [
        (dict(minimum_length_limit=LIMIT_1E6), LIMIT_1E6),
        # below the limit, but halving the side never reaches below it
        (dict(minimum_length_limit=0.95 * LIMIT_1E6), LIMIT_1E6),
        (dict(minimum_length_limit=...), 1e-4 / 64),
        (dict(minimum_length_limit=1e-9, build_tree=False), 1e-4),
    ],
)
def test_cells_as_small_as_the_extent_allows(kwargs, smallest_leaf):
    t = QuadTree(PerilMap([PointRGJ(p) for p in NEAR_1E6]), **kwargs)
    assert min(n.size for n in t.leaves) >= smallest_leaf


@pytest.mark.parametrize(
    "points, kwargs",
    [
        (NEAR_1E6, dict(minimum_length_limit=1e-8)),
        (NEAR_1E6, dict(minimum_length_limit=1.0, maximum_length_limit=1e-8)),
        # the tree's own choice (side / 64) is too small as well
        ([[1e300, 0.0], [1e300 + 1e286, 1e286]], dict(minimum_length_limit=...)),
    ],
)
def test_cells_below_the_precision_of_the_extent_are_refused(points, kwargs):
    field = PerilMap([PointRGJ(p) for p in points])
    far = np.abs(np.concatenate([field.center_point - field.size.max() / 2,
                                 field.center_point + field.size.max() / 2])).max()
    limit = 1024 * np.spacing(far)
    with pytest.raises(ValueError, match="minimum_cell_size") as info:
        QuadTree(field, **kwargs)
    assert f"is {limit:g} (1024 units in the last place)" in str(info.value)
    if kwargs["minimum_length_limit"] is ...:
        with pytest.raises(ValueError, match="minimum_cell_size"):
            PerilMap(field.rgjs, minimum_cell_size=...)


def test_a_tree_beyond_the_memory_limit_is_refused_with_its_estimate(monkeypatch):
    field = PerilMap([PointRGJ(p) for p in np.random.default_rng(5).uniform(0, 100, (200, 2))])
    before = field.quadtree
    monkeypatch.setenv("VORN_MAX_TREE_MB", "0.5")
    with pytest.raises(ValueError, match=r"more than about [0-9.]+ MB .* limit of 0\.5 MB"):
        field.enable_quadtree(minimum_cell_size=0.1)
    assert field.quadtree is before  # nothing half-changed
    monkeypatch.setenv("VORN_MAX_TREE_MB", "lots")
    with pytest.warns(UserWarning, match="VORN_MAX_TREE_MB=lots is not a positive number"):
        field.enable_quadtree(minimum_cell_size=0.1)


def test_tree_of_a_square_beyond_the_largest_float_is_refused():
    field = PerilMap([PointRGJ([0, 1.7e308])], center_point=[0, 1.7e308], size=[1e308, 1e308])
    with pytest.raises(ValueError, match="beyond the largest float"):
        QuadTree(field)


@pytest.mark.parametrize("scale", [1e300, 1e-300, 1e200])
def test_tree_answers_like_the_direct_route_at_any_scale(scale):
    """At 1e300 a geometry's risk falls from 1 to 0 within one unit in the
    last place: only exact hits count, and the tree must find them all.
    (At these scales v.S.v of every segment overflows or underflows.)"""
    rng = np.random.default_rng(int(np.log10(scale)) % 97)
    pts = rng.uniform(-1, 1, size=(24, 2)) * scale
    geoms = [PointRGJ(p) for p in pts[:16]]
    geoms += [LineStringRGJ([a, [b[0], a[1]]]) for a, b in zip(pts[16::2], pts[17::2])]
    field = PerilMap(geoms, minimum_cell_size=...)
    along = [[a[0] + u * (b[0] - a[0]), a[1]] for a, b, u in zip(pts[16::2], pts[17::2], rng.uniform(0, 1, 4))]
    x = np.vstack([pts, along, rng.uniform(-1, 1, size=(300, 2)) * scale])
    direct = field.eval(x)
    assert np.all(direct[:16] == 1.0) and np.all(direct[24:28] == 1.0)
    np.testing.assert_array_equal(field.eval(x, max_depth=40), direct)


def test_points_go_only_into_cells_that_hold_them():
    """Centres and side with long mantissas: children's computed squares meet
    their parent's dividing lines only up to rounding. Points on those lines
    and on every edge still land in cells whose squares hold them."""
    geoms = [PointRGJ([0.1 + 0.7 * k / 9, 0.3 - 0.2 * k / 7]) for k in range(10)]
    field = PerilMap(geoms, minimum_cell_size=...)
    nodes = tree_nodes(field.quadtree.root)
    x = []
    for n in nodes:
        x0, x1, y0, y1 = cell_bounds(n)
        cx, cy = n.center
        x += [[cx, cy], [x0, cy], [x1, cy], [cx, y0], [cx, y1], [x0, y0], [x1, y1]]
    below_root = 0
    for p, chain in zip(x, field.quadtree.find_quads_chain(np.array(x), max_depth=50)):
        # (a point just outside the root is answered by the root, which lists everything)
        for node in chain[1:]:
            x0, x1, y0, y1 = cell_bounds(node)
            assert x0 <= p[0] <= x1 and y0 <= p[1] <= y1
        below_root += len(chain) > 1
    assert below_root > 0.9 * len(x)
