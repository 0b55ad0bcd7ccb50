import gc
import weakref

import numpy as np
import pytest

from conftest import scattered_field_geoms, tree_nodes
from vorn.field.geometry import PointRGJ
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
