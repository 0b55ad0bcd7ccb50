import gc
import pickle
import sys
import threading
import warnings

import numpy as np
import pytest

from helpers import scattered_field_geoms, tree_nodes
from vorn.field.geometry import PointRGJ
from vorn.field.perilmap import PerilMap
from vorn.field.quadtree import QuadTree


def listing(tree):
    """{(centre, size): sorted geometry indexes} of every node that lists something."""
    return {
        (n.center, n.size): sorted(n.rgj_idx.tolist())
        for n in tree_nodes(tree.root)
        if len(n.rgj_idx)
    }


def fresh_tree_like(field):
    """A tree built from scratch for the field's current geometries, on the
    grid of the field's existing tree."""
    t = field.quadtree
    probe = PerilMap(list(field.rgjs), center_point=t.center, size=t.size)
    return QuadTree(probe, minimum_length_limit=t.min_sector_size,
                    maximum_length_limit=t.max_sector_size, risk_epsilon=t.risk_epsilon)


def assert_tree_consistent(field):
    t = field.quadtree
    assert listing(t) == listing(fresh_tree_like(field))
    nodes = tree_nodes(t.root)
    assert {n for n in nodes if n.leaf} == t.leaves
    for n in nodes:
        assert n.rgj_risks.shape == n.rgj_idx.shape
    x = np.random.default_rng(0).uniform(t.center - t.size / 2, t.center + t.size / 2, (300, 2))
    direct = PerilMap(list(field.rgjs)).eval(x)
    assert np.all(np.abs(field.eval(x, max_depth=10) - direct) <= t.risk_epsilon)


def test_quadtree_lifecycle():
    geoms = scattered_field_geoms(10)
    f = PerilMap(geoms)
    assert f.quadtree is None
    f.enable_quadtree()
    assert isinstance(f.quadtree, QuadTree)
    assert f.minimum_cell_size is Ellipsis and f.maximum_cell_size == np.inf
    first = f.quadtree
    f.enable_quadtree(2.0, 10.0, 0.1, 0.2, True)
    t = f.quadtree
    assert t is not first
    assert (f.minimum_cell_size, f.maximum_cell_size, f.risk_epsilon, f.conservative_tol, f.conservative) == (2.0, 10.0, 0.1, 0.2, True)
    assert (t.min_sector_size, t.max_sector_size, t.risk_epsilon, t.conservative_tol, t.conservative) == (2.0, 10.0, 0.1, 0.2, True)
    f.disable_quadtree()
    assert f.quadtree is None and f.minimum_cell_size is None and f.risk_epsilon == 0.1
    f._build_quadtree()  # None as the minimum: the tree picks it
    assert f.quadtree.min_sector_size == pytest.approx(max(f.size) / 64)
    with pytest.raises(TypeError):
        f._build_quadtree(1)
    with pytest.raises(TypeError):
        f.disable_quadtree(x=1)


def test_enable_quadtree_failure_changes_nothing():
    f = PerilMap(scattered_field_geoms(5), minimum_cell_size=...)
    tree = f.quadtree
    for bad in (dict(risk_epsilon="x"), dict(minimum_cell_size=-1.0)):
        with pytest.raises((TypeError, ValueError)):
            f.enable_quadtree(**bad)
        assert f.quadtree is tree and f.minimum_cell_size is Ellipsis and f.risk_epsilon == 0.01


def test_set_all_repulsion_rebuilds_the_tree():
    f = PerilMap(scattered_field_geoms(8), minimum_cell_size=...)
    old = f.quadtree
    f.set_all_repulsion(np.eye(2) * 4)
    assert f.quadtree is not old
    assert_tree_consistent(f)


def test_add_with_quadtree_merges():
    geoms = scattered_field_geoms(30, seed=2)
    f = PerilMap(geoms[:20], minimum_cell_size=..., conservative=True)
    with pytest.warns(UserWarning, match="Quadtree made not conservative"):
        out = f.addRGJ(geoms[20])
    assert isinstance(out, np.ndarray) and out.tolist() == [20]
    assert f.quadtree.conservative is False and f.conservative is True
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no second warning
        np.testing.assert_array_equal(f.addField(PerilMap(geoms[21:])), np.arange(21, 30))
    assert_tree_consistent(f)
    # dictionaries and plain lists are accepted on this path too
    f.addField([{"type": "Point", "coordinates": [100.0, 100.0]}])  # outside the extent
    assert len(f) == 31 and 30 in f.quadtree.root.rgj_idx
    assert_tree_consistent(f)


def test_adding_to_a_tree_of_zero_size():
    f = PerilMap([PointRGJ([1, 1])], minimum_cell_size=...)
    assert f.quadtree.size.tolist() == [0, 0] and f.quadtree.min_sector_size == 0
    np.testing.assert_array_equal(f.addRGJ(PointRGJ([5, 5])), [1])
    assert f.eval([[5, 5]]).tolist() == [1.0]


def test_merge_grafts_where_the_new_tree_splits():
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([40, 40])], minimum_cell_size=...)
    empty_corner = f.quadtree.find_quad([[30, 5]], max_depth=1)[0]
    assert empty_corner.leaf and len(empty_corner.rgj_idx) == 0
    f.addRGJ(PointRGJ([30, 5]))
    assert not empty_corner.leaf and empty_corner not in f.quadtree.leaves
    assert all(c is not None for c in empty_corner.children)
    assert_tree_consistent(f)


def test_failed_addition_leaves_field_and_tree_alone():
    f = PerilMap(scattered_field_geoms(6), minimum_cell_size=..., conservative=True)
    before = listing(f.quadtree)
    with pytest.raises(ValueError):
        f.addField([{"type": "Point", "coordinates": [1, 1]}, {"type": "Nope"}])
    assert len(f) == 6 and listing(f.quadtree) == before and f.quadtree.conservative


@pytest.mark.parametrize(
    "idxs, removed",
    [(-1, [5]), (6, [0]), ([2, 2, 5], [5, 2]), ([], []), (np.array([1.7]), [1])],
)
def test_del_rgj_without_tree(idxs, removed):
    geoms = scattered_field_geoms(6)
    f = PerilMap(geoms)
    popped = f.delRGJ(idxs, pop_field=True)
    assert popped.rgjs == [geoms[i] for i in removed]
    assert f.rgjs == [g for i, g in enumerate(geoms) if i not in removed]
    assert f.delRGJ([]) is None


def test_del_rgj_frame():
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([2, 2]), PointRGJ([10, 10])])
    f.delRGJ(2)
    np.testing.assert_array_equal(f.bbox, [[0, 0], [2, 2]])
    np.testing.assert_array_equal(f.center_point, [1, 1])  # follows the new box
    g = PerilMap([PointRGJ([0, 0]), PointRGJ([2, 2]), PointRGJ([10, 10])])
    g.delRGJ(2, reload_bbox=False)
    np.testing.assert_array_equal(g.bbox, [[0, 0], [10, 10]])
    g.delRGJ([0, 1])
    assert len(g) == 0 and g.bbox.dtype == object
    with pytest.raises(IndexError, match="empty field"):
        g.delRGJ(0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no division warning either
        assert g.delRGJ([]) is None


def test_del_rgj_with_tree_renumbers():
    geoms = scattered_field_geoms(3, side=4.0)
    f = PerilMap(geoms, minimum_cell_size=...)
    before = {id(n): (n.rgj_idx.tolist(), n.rgj_risks.tolist()) for n in tree_nodes(f.quadtree.root)}
    f.delRGJ(1)
    for n in tree_nodes(f.quadtree.root):
        idx, risks = before[id(n)]
        kept = [(i - (i > 1), r) for i, r in zip(idx, risks) if i != 1]
        assert n.rgj_idx.tolist() == [i for i, _ in kept]
        assert n.rgj_risks.tolist() == [r for _, r in kept]
    assert_tree_consistent(f)


def test_del_rgj_collapses_emptied_nodes():
    f = PerilMap([PointRGJ([0, 0]), PointRGJ([40, 40])], minimum_cell_size=...)
    corner = f.quadtree.find_quad([[40, 40]], max_depth=1)[0]
    assert not corner.leaf
    f.delRGJ(1)
    assert corner.leaf and corner in f.quadtree.leaves
    assert corner.children == [None] * 4 and corner.neighbors == [None] * 8
    assert corner.boundary_max_range == 0.0 and corner.boundary_zone == 1
    assert_tree_consistent(f)


def test_del_rgj_warns_once_and_keeps_conservative_setting():
    f = PerilMap(scattered_field_geoms(4), minimum_cell_size=..., conservative=True)
    with pytest.warns(UserWarning, match="Quadtree made non-conservative"):
        f.delRGJ([])
    assert len(f) == 4 and f.quadtree.conservative is False and f.conservative is True
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f.delRGJ(0)


def look_at(f, how):
    """Checks the field's tree after an edit: reading its nodes (which turns
    their lists into arrays shared with Python, so later edits take the path
    of nodes edited from Python), through a pickled copy (the field's nodes
    stay as the edits left them; the leaves set is made), or not at all."""
    if how == "nodes":
        assert_tree_consistent(f)
    elif how == "copy":
        assert_tree_consistent(pickle.loads(pickle.dumps(f)))


@pytest.mark.parametrize("how", ["nodes", "copy", "end"])
@pytest.mark.parametrize("seed", range(3))
def test_random_edit_sequences_match_a_fresh_field(seed, how):
    rng = np.random.default_rng(seed)
    pool = scattered_field_geoms(40, seed=seed + 10)
    f = PerilMap(pool[:10], minimum_cell_size=...)
    reference = list(pool[:10])
    nxt = 10
    for _ in range(12):
        op = rng.integers(3)
        if op == 0 and nxt < len(pool):
            f.addRGJ(pool[nxt])
            reference.append(pool[nxt])
            nxt += 1
        elif op == 1 and nxt + 3 <= len(pool):
            f.addField(pool[nxt:nxt + 3])
            reference.extend(pool[nxt:nxt + 3])
            nxt += 3
        elif len(reference) > 2:
            idx = rng.choice(len(reference), size=2, replace=False)
            f.delRGJ(idx)
            reference = [g for i, g in enumerate(reference) if i not in set(idx)]
        assert f.rgjs == reference
        look_at(f, how)
    assert_tree_consistent(f)


# ---- edits are all or nothing, serialised, and not re-entered ---------------------------


def field_state(f):
    """Everything an edit may change, nodes by identity and content."""
    t = f.quadtree
    nodes = [
        (n, n.leaf, n.rgj_idx.tolist(), n.rgj_risks.tolist(), n.boundary_max_range,
         n.boundary_zone, n.children)
        for n in tree_nodes(t.root)
    ]
    return (f.rgjs, list(f.rgjs), np.asarray(f.bbox).tolist(), np.asarray(f.center_point).tolist(),
            t, t.conservative, set(t.leaves), nodes)


class RefusingTree(QuadTree):
    """A tree that refuses to graft branches, so a merge fails part way."""

    def replace_branch(self, node, key, new_node):
        raise RuntimeError("refused")


def refusing_field():
    f = PerilMap(scattered_field_geoms(12), minimum_cell_size=..., conservative=True)
    f.quadtree = RefusingTree(f, minimum_length_limit=f.quadtree.min_sector_size, conservative=True)
    return f


@pytest.mark.parametrize("add", [
    lambda f: f.addRGJ(PointRGJ([3, 4])),
    lambda f: f.addField([PointRGJ([3, 4]), PointRGJ([20, 25])]),
])
def test_a_failed_merge_leaves_field_and_tree_as_they_were(add):
    f = refusing_field()
    before = field_state(f)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(RuntimeError, match="refused"):
            add(f)
    assert field_state(f) == before and f.quadtree.conservative is True


def test_a_warning_turned_error_aborts_an_edit_that_changed_nothing():
    f = PerilMap(scattered_field_geoms(12), minimum_cell_size=..., conservative=True)
    before = field_state(f)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="not conservative"):
            f.addRGJ(PointRGJ([3, 4]))
        with pytest.raises(UserWarning, match="non-conservative"):
            f.delRGJ(0)
    assert field_state(f) == before


def test_a_failed_repair_leaves_field_and_tree_as_they_were():
    f = PerilMap(scattered_field_geoms(12), minimum_cell_size=..., conservative=True)
    # a deep node listing geometry 3 and others (so the walk reaches it), its
    # risks made inconsistent from Python
    node = max((n for n in tree_nodes(f.quadtree.root) if 3 in n.rgj_idx and len(n.rgj_idx) > 1),
               key=lambda n: n.depth)
    assert node.depth > 0
    node.rgj_risks = np.append(node.rgj_risks, 1.0)
    before = field_state(f)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match="risks"):
            f.delRGJ(3)
    assert field_state(f) == before and f.quadtree.conservative is True


def test_concurrent_edits_lose_nothing():
    # more geometries than removals, so that the field never runs empty
    f = PerilMap(scattered_field_geoms(120), minimum_cell_size=...)
    adds, dels = 150, 100
    errors = []

    def adder():
        try:
            for i in range(adds):
                f.addRGJ(PointRGJ([i % 30, (7 * i) % 30]))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def remover():
        try:
            for _ in range(dels):
                f.delRGJ(0)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=adder), threading.Thread(target=remover)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not errors
    assert len(f) == 120 + adds - dels
    assert_tree_consistent(f)



def test_an_addition_returns_where_the_geometry_went_when_a_collection_adds_meanwhile():
    """A callback of a collection (as a finalizer could) appends to the list
    at the k-th collection the addition starts."""
    for k in range(8):
        f = PerilMap([PointRGJ([float(i), 0.0]) for i in range(3)])
        f.addRGJ(PointRGJ([9.0, 9.0]))
        count = [0]

        def intrude(phase, info):
            count[0] += phase == "start"
            if count[0] == k + 1 and phase == "start":
                f.rgjs.append(PointRGJ([-5.0, -5.0]))

        g = PointRGJ([7.0, 7.0])
        thresholds = gc.get_threshold()
        gc.callbacks.append(intrude)
        gc.set_threshold(1)
        try:
            at = f.addRGJ(g)
        except RuntimeError:  # refused: the list changed while it was read
            continue
        finally:
            gc.set_threshold(*thresholds)
            gc.callbacks.remove(intrude)
        assert f.rgjs[at[0]] is g and f.rgjs.count(g) == 1

def test_an_edit_started_inside_an_edit_is_refused():
    f = PerilMap(scattered_field_geoms(5), minimum_cell_size=..., conservative=True)
    before = field_state(f)

    def reenter(*args, **kwargs):
        f.delRGJ(0)

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = reenter
        with pytest.raises(RuntimeError, match="already being edited"):
            f.addRGJ(PointRGJ([1, 1]))
    assert field_state(f) == before
    with pytest.warns(UserWarning, match="not conservative"):
        f.addRGJ(PointRGJ([1, 1]))  # the field is free again
    assert len(f) == 6


class FailsAfterMerging(PerilMap):
    """addField merges (a nested edit), then fails: the whole addRGJ is undone."""

    def addField(self, new_field, reload_bbox=True):
        super().addField(new_field, reload_bbox)
        raise ValueError("boom")


class AddsWhileReloading(PerilMap):
    """reload_bbox adds a geometry once, in the middle of another edit."""

    pending = []

    def reload_bbox(self):
        while AddsWhileReloading.pending:
            self.addRGJ(AddsWhileReloading.pending.pop(), reload_bbox=False)
        return super().reload_bbox()


def test_a_failed_edit_undoes_the_nested_edits_it_ran():
    f = FailsAfterMerging(scattered_field_geoms(8), minimum_cell_size=...)
    before = field_state(f)
    with pytest.raises(ValueError, match="boom"):
        f.addRGJ(PointRGJ([2, 2]))
    assert field_state(f) == before
    assert_tree_consistent(f)


def test_nested_edits_from_an_override_keep_the_tree_consistent():
    f = AddsWhileReloading(scattered_field_geoms(8), minimum_cell_size=...)
    AddsWhileReloading.pending[:] = [PointRGJ([3, 3])]
    f.delRGJ(3)
    assert len(f) == 8 and f[-1].coordinates.tolist() == [3, 3]
    assert_tree_consistent(f)
    AddsWhileReloading.pending[:] = [PointRGJ([4, 4])]
    assert f.addRGJ(PointRGJ([5, 5])) == [8]  # the index it was appended at
    assert len(f) == 10
    assert_tree_consistent(f)


def test_only_the_override_itself_may_start_a_nested_edit():
    class PassThrough(PerilMap):
        def reload_bbox(self):
            return super().reload_bbox()

    class Meddling(PointRGJ):
        field = None

        @property
        def bbox(self):
            if Meddling.field is not None:
                Meddling.field.delRGJ(0)  # from deep inside the edit: refused
            return super().bbox

    f = PassThrough([PointRGJ([0, 0]), Meddling([5, 5]), PointRGJ([9, 0])], minimum_cell_size=1.0)
    before = field_state(f)
    Meddling.field = f
    try:
        with pytest.raises(RuntimeError, match="already being edited"):
            f.addRGJ(PointRGJ([2, 2]))
    finally:
        Meddling.field = None
    assert field_state(f) == before
