"""The cells of a quadtree live in one flat store per tree, and Python sees
them through views. These tests hold the views to what a tree of node
objects did: a cell is one object while its tree lives, writes show in the
next query, branches can be moved between trees, the leaves set follows the
tree's operations, pickles keep their layout, cycles are collected, a failed
edit changes nothing, and a built tree makes no object per cell.

Reading a cell's rgj_idx shares its lists with Python, and the field's edits
then take the general path for that cell; the helpers below read cells
through __reduce__ so that they leave the cells as they found them."""

import copy
import gc
import pickle
import subprocess
import sys
import tracemalloc
import weakref

import numpy as np
import pytest

import vorn.field.quadtree as quadtree_module
from helpers import assert_exits_without_leaks, scattered_field_geoms, tree_nodes
from vorn.field.geometry import LineStringRGJ, PointRGJ
from vorn.field.perilmap import PerilMap
from vorn.field.quadtree import QuadNode, QuadTree

X = np.random.default_rng(7).uniform(-3.0, 33.0, (400, 2))
DEPTH = 8


def long_line():
    """A line string long enough for the build to give it a reach in each cell."""
    s = np.linspace(0.0, 12.0, 81)
    return LineStringRGJ(np.column_stack([s * 2.5, 15.0 + 4.0 * np.sin(s)]))


def make_field(n=11):
    return PerilMap(scattered_field_geoms(n) + [long_line()], minimum_cell_size=...)


@pytest.fixture
def field():
    return make_field()


def answers(f, x=X):
    d2, ref = f.squared_dist(x, return_reference=True, max_depth=DEPTH)
    return [f.eval(x, max_depth=DEPTH), d2, ref, f.gradient(x, max_depth=DEPTH),
            f.contact_points(x, max_depth=DEPTH)]


def assert_same_answers(got, want):
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def pickled(obj):
    return pickle.loads(pickle.dumps(obj))


def store_of(node):
    """The hidden store that holds the node's cell."""
    (store,) = [o for o in gc.get_referents(node) if type(o) is quadtree_module._NodeArena]
    return store


def cell_state(node):
    """What a cell holds; children and neighbours by identity."""
    cx, cy, size, depth, idx, risks, top, zone, leaf, children, near = node.__reduce__()[2]
    return (cx, cy, size, depth, idx.tolist(), risks.tolist(), top, zone, leaf,
            [id(c) for c in children], [id(c) for c in near])


def tree_state(tree):
    return [cell_state(n) for n in tree_nodes(tree.root)]


def share_all_lists(tree):
    for n in tree_nodes(tree.root):
        n.rgj_idx


def inner_cells(tree, depth):
    return [n for n in tree_nodes(tree.root) if n.depth == depth and not n.leaf]


def far_geometry(field, cell):
    """The geometry whose risk is smallest at the cell's centre."""
    centre = np.array([cell.center])
    return int(np.argmin([g.eval(centre)[0] for g in field]))


def holds(cell, x):
    cx, cy = cell.center
    h = cell.size / 2
    return (np.abs(x[:, 0] - cx) < h) & (np.abs(x[:, 1] - cy) < h)


def inside(cell, x=X):
    return x[holds(cell, x)]


# ---- one object per cell -------------------------------------------------------------------


def test_a_cell_is_one_object_while_its_tree_lives(field):
    t = field.quadtree
    assert t.root is t.root
    assert t.root.children[0] is t.root.children[0] is t.root["tl"]
    chains, deepest = t.find_quads_chain(X[:60]), t.find_quad(X[:60])
    for chain, last in zip(chains, deepest):
        node = chain[0]
        assert node is t.root
        for c in chain[1:]:
            (node,) = [k for k in node.children if k is c]  # the same object through children
        assert last is node
    ids = [id(n) for n in tree_nodes(t.root)]
    weak = weakref.ref(t.root.children[1].children[2])
    gc.collect()
    assert [id(n) for n in tree_nodes(t.root)] == ids and weak() is t.root.children[1].children[2]
    # grouping by id works: every cell handed out is the tree's own, once
    quads, _ = field._PerilMap__group_points_by_quads_with_rgjs(X, max_depth=DEPTH)
    assert len({id(q) for q in quads}) == len(quads) and {id(q) for q in quads} <= set(ids)


def test_a_built_tree_makes_no_object_per_cell_and_drops_its_views_with_it():
    geoms = scattered_field_geoms(20) + [long_line()]
    gc.collect()
    before = sum(type(o) is QuadNode for o in gc.get_objects())
    tracemalloc.start()
    try:
        f = PerilMap(geoms, minimum_cell_size=...)
        built = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    gc.collect()
    assert sum(type(o) is QuadNode for o in gc.get_objects()) == before + 1  # the root
    cells = len(tree_nodes(f.quadtree.root))
    assert cells > 1000
    assert built < 16 * cells  # Python memory: far below one object (or array) per cell
    assert sum(type(o) is QuadNode for o in gc.get_objects()) == before + cells
    weak = weakref.ref(f.quadtree.root.children[3])
    f.quadtree = None
    gc.collect()
    assert weak() is None
    assert sum(type(o) is QuadNode for o in gc.get_objects()) == before


# ---- writes show at once ----------------------------------------------------------------------


def cut_with_replace_branch(t, cell, *_):
    for key in ("tl", "tr", "bl", "br"):
        t.replace_branch(cell, key, None)


WRITES = {
    # writes to a leaf's lists
    "rgj_idx assigned": (False, lambda t, c, g: (setattr(c, "rgj_idx", [g]),
                                                   setattr(c, "rgj_risks", [np.inf]))),
    "rgj_idx edited in place": (False, lambda t, c, g: c.rgj_idx.__setitem__(slice(None), g)),
    # writes that make an inner cell (listing only g) answer for its points
    "leaf flag": (True, lambda t, c, g: setattr(c, "leaf", True)),
    "children": (True, lambda t, c, g: setattr(c, "children", [None] * 4)),
    "replace_branch": (True, cut_with_replace_branch),
    "mark_leaf": (True, lambda t, c, g: (cut_with_replace_branch(t, c), t.mark_leaf(c))),
}


@pytest.mark.parametrize("name", list(WRITES))
def test_a_write_to_a_cell_shows_in_the_next_query(field, name):
    inner, write = WRITES[name]
    t = field.quadtree
    if inner:  # one whose points are answered by children that list something
        cell = next(c for c in inner_cells(t, 2)
                    if all(len(k.__reduce__()[2][4]) for k in c.children) and len(inside(c)))
    else:
        cell = next(c for c in t.find_quad(X, max_depth=DEPTH) if len(c.__reduce__()[2][4]))
    x = inside(cell)
    g = far_geometry(field, cell)
    if inner:
        cell.rgj_idx, cell.rgj_risks = [g], [np.inf]
    before = field.eval(x, max_depth=DEPTH)
    write(t, cell, g)
    assert all(q is cell for q in t.find_quad(x, max_depth=DEPTH))
    after = field.eval(x, max_depth=DEPTH)
    np.testing.assert_array_equal(after, PerilMap([field[g]]).eval(x))
    assert not np.array_equal(before, after)
    assert_same_answers(answers(field), answers(pickled(field)))
    if name == "rgj_idx edited in place":
        assert cell.rgj_idx is cell.rgj_idx and set(cell.rgj_idx.tolist()) == {g}


def test_what_queries_do_not_read_is_kept_by_the_cell(field):
    t = field.quadtree
    cell = t.root.children[1].children[2]
    cell.boundary_max_range, cell.boundary_zone = 7.5, 0
    cell.neighbors = [t.root] + [None] * 7
    copied = pickled(t)
    twin = copied.root.children[1].children[2]
    assert (twin.boundary_max_range, twin.boundary_zone) == (7.5, 0)
    assert twin.neighbors[0] is copied.root and twin.neighbors[1:] == [None] * 7
    # a merge reads the bound where it is
    field.addRGJ(PointRGJ(np.asarray(cell.center) + [cell.size / 2 + 0.5, 0.0]))
    assert len(field) - 1 in cell.__reduce__()[2][4] and cell.boundary_max_range == 7.5


# ---- branches between stores ------------------------------------------------------------------


def test_a_standalone_branch_joins_the_tree_it_is_attached_to(field):
    t = field.quadtree
    leaf = next(n for n in tree_nodes(t.root) if n.leaf and n.depth == 3)
    (cx, cy), s, d = leaf.center, leaf.size, leaf.depth
    top = QuadNode((cx - s / 4, cy + s / 4), s / 2, d + 1)
    below = QuadNode((cx - 3 * s / 8, cy + 3 * s / 8), s / 4, d + 2)
    top.children = [below, None, None, None]
    top.leaf = False
    g = far_geometry(field, top)
    below.rgj_idx, below.rgj_risks = [g], [np.inf]
    assert store_of(top) is store_of(below) is not store_of(t.root)
    t.replace_branch(leaf, "tl", top)
    assert store_of(top) is store_of(below) is store_of(t.root)
    assert leaf.children[0] is top and top.children[0] is below and below.rgj_idx.tolist() == [g]
    assert t.leaves == t.search_leaves(t.root) and below in t.leaves and leaf not in t.leaves
    assert t.find_quad(below.center, max_depth=DEPTH)[0] is below
    assert_same_answers(answers(field), answers(pickled(field)))


def test_a_branch_of_another_tree_is_held_and_outlives_its_tree(field):
    t = field.quadtree
    other = make_field(6)
    branch = other.quadtree.root.children[0]
    t.root.children = [branch] + t.root.children[1:]
    assert t.root.children[0] is branch and store_of(branch) is not store_of(t.root)
    want = answers(pickled(field))
    del other
    gc.collect()
    assert t.root.children[0] is branch
    assert_same_answers(answers(field), want)


def test_a_subclass_node_is_held_as_it_is():
    class Marked(QuadNode):
        pass

    parent = QuadNode((0.0, 0.0), 2.0, 0)
    child = Marked((-0.5, 0.5), 1.0, 1)
    parent.children = [child, None, None, None]
    assert parent.children[0] is child and store_of(child) is not store_of(parent)


@pytest.mark.parametrize("where", ["itself", "its grandchild", "its parent"])
def test_a_node_cannot_be_attached_under_itself_or_a_relative(field, where):
    t = field.quadtree
    node = t.root.children[1]
    other = {"itself": node, "its grandchild": node.children[0].children[0],
             "its parent": t.root}[where]
    before = tree_state(t)
    with pytest.raises(ValueError, match="depth"):
        node.children = [other, None, None, None]
    with pytest.raises(ValueError, match="depth"):
        t.replace_branch(node, "tl", other)
    assert tree_state(t) == before


# ---- the leaves set ---------------------------------------------------------------------------


def test_the_leaves_set_is_made_from_the_leaf_flags_on_first_access(field):
    t = field.quadtree
    cell = t.root.children[2]
    cell.leaf = True  # before the set is made: the flags are the truth
    leaves = t.leaves
    assert leaves is t.leaves and cell in leaves
    assert not leaves & {n for n in tree_nodes(cell) if n is not cell}
    assert leaves == {n for n in tree_nodes(t.root) if n.leaf} - (
        {n for n in tree_nodes(cell)} - {cell})


def graft(f):
    t = f.quadtree
    leaf = min((n for n in tree_nodes(t.root) if n.leaf), key=lambda n: n.depth)
    (cx, cy), s = leaf.center, leaf.size
    branch = QuadNode((cx - s / 4, cy + s / 4), s / 2, leaf.depth + 1)
    branch.leaf = False
    branch.children = [QuadNode((cx - 3 * s / 8, cy + 3 * s / 8), s / 4, leaf.depth + 2),
                       None, None, None]
    t.replace_branch(leaf, "tl", branch)


def prune(f):
    t = f.quadtree
    cell = next(n for n in tree_nodes(t.root)
                if not n.leaf and all(c is not None and c.leaf for c in n.children))
    cut_with_replace_branch(t, cell)
    t.mark_leaf(cell)


TREE_OPS = {
    "addRGJ": lambda f: f.addRGJ(PointRGJ([29.5, 0.5])),
    "addField": lambda f: f.addField([PointRGJ([-2.0, 31.0]), PointRGJ([16.0, 16.0])]),
    "delRGJ": lambda f: f.delRGJ([0, 3, len(f) - 1]),
    "graft": graft,
    "prune": prune,
}


@pytest.mark.parametrize("shared", [False, True], ids=["lists in the store", "lists shared"])
@pytest.mark.parametrize("made", [False, True], ids=["set made after", "set made before"])
@pytest.mark.parametrize("op", list(TREE_OPS))
def test_tree_operations_keep_the_leaves_set(op, made, shared):
    f = make_field()
    t = f.quadtree
    if shared:
        share_all_lists(t)
    leaves = t.leaves if made else None
    TREE_OPS[op](f)
    assert t.leaves == t.search_leaves(t.root)
    assert leaves is None or t.leaves is leaves
    assert_same_answers(answers(f), answers(pickled(f)))
    if op.startswith(("add", "del")):
        direct = PerilMap(list(f.rgjs)).eval(X)
        assert np.all(np.abs(f.eval(X, max_depth=DEPTH) - direct) <= t.risk_epsilon)


def test_a_merge_that_makes_the_leaves_set_part_way_keeps_it_whole(field):
    """A cell whose lists are shared is merged through Python, which makes the
    leaves set; its parent's empty slot then takes a copy of the new branch,
    whose leaves must go into that set."""
    t = field.quadtree
    parent = next(p for p in tree_nodes(t.root) if not p.leaf and p.children[0].leaf
                  and not len(p.children[0].__reduce__()[2][4])
                  and p.children[0].size / 2 >= t.min_sector_size)
    tl = parent.children[0]
    tl.rgj_idx  # shared with Python: the merge takes the general path here
    parent.children = [tl, None] + parent.children[2:]
    flags_before = t.search_leaves(t.root)
    field.addRGJ(PointRGJ(tl.center))
    assert parent.children[1] is not None and not tl.leaf
    assert t.leaves == t.search_leaves(t.root) != flags_before


# ---- pickles and copies -----------------------------------------------------------------------


def edited_tree_field():
    f = make_field()
    t = f.quadtree
    t.root.children[0].children[1].rgj_idx[:] = 2
    t.root.children[1].neighbors = [t.root.children[0]] + [None] * 7
    br = t.root.children[3]
    stand_in = QuadNode(br.center, br.size, 1)
    stand_in.rgj_idx, stand_in.rgj_risks = br.rgj_idx.copy(), br.rgj_risks.copy()
    t.replace_branch(t.root, "br", stand_in)
    t.replace_branch(t.root.children[2], "tr", make_field(5).quadtree.root.children[0].children[1])
    return f


@pytest.mark.parametrize("how", [pickled, copy.deepcopy], ids=["pickle", "deepcopy"])
@pytest.mark.parametrize("make", [make_field, edited_tree_field], ids=["built", "edited"])
def test_a_restored_tree_answers_alike_from_one_store(make, how):
    f = make()
    g = how(f)
    assert_same_answers(answers(g), answers(f))
    nodes = tree_nodes(g.quadtree.root)
    assert len({id(store_of(n)) for n in nodes}) == 1
    assert not {id(n) for n in nodes} & {id(n) for n in tree_nodes(f.quadtree.root)}
    assert g.quadtree.leaves == g.quadtree.search_leaves(g.quadtree.root)
    assert [cell_state(n)[:9] for n in nodes] == [cell_state(n)[:9] for n in tree_nodes(f.quadtree.root)]


def test_pickles_keep_the_node_by_node_layout(field):
    t = field.quadtree
    node = t.root.children[1]
    fn, (cls, _, _), state = node.__reduce__()
    assert fn is quadtree_module._restore_QuadNode and cls is QuadNode and len(state) == 11
    assert state[9] == node.children and all(type(c) is QuadNode for c in state[9])
    # part of a tree: the branch alone, in a store of its own
    branch = pickled(node)
    assert [cell_state(n)[:9] for n in tree_nodes(branch)] == [cell_state(n)[:9] for n in tree_nodes(node)]
    assert len({id(store_of(n)) for n in tree_nodes(branch)}) == 1
    assert store_of(branch) is not store_of(node)


def test_a_shallow_copy_shares_the_cells(field):
    t = field.quadtree
    twin = copy.copy(t)
    assert twin.root is t.root and twin.leaves is t.leaves
    node = copy.copy(t.root)
    assert node is not t.root
    assert all(a is b for a, b in zip(node.children, t.root.children, strict=True))


# ---- garbage ---------------------------------------------------------------------------------


def self_neighbour():
    f = make_field(5)
    n = f.quadtree.root.children[0]
    n.neighbors = [n] * 8
    return [f, f.quadtree, n]


def view_in_geometry_properties():
    f = make_field(5)
    f[0].properties = {"cell": f.quadtree.root.children[2], "field": f}
    return [f, f[0], f.quadtree]


def standalone_pair():
    a, b = QuadNode((0.0, 0.0), 2.0, 0), QuadNode((-0.5, 0.5), 1.0, 1)
    a.children = [b, None, None, None]
    b.neighbors = [a] * 8
    return [a, b]


def trees_pointing_at_each_other():
    s, t = make_field(5).quadtree, make_field(4).quadtree
    s.root.children[0].neighbors = [t.root] * 8
    t.root.neighbors = [s.root] * 8
    t.root.children = [s.root.children[0]] + t.root.children[1:]
    return [s, t, s.field, t.field]


def subclass_node_holding_its_tree():
    class Marked(QuadNode):
        pass

    t = make_field(5).quadtree
    br = t.root.children[3]
    m = Marked(br.center, br.size, 1)
    m.tree = t
    t.replace_branch(t.root, "br", m)
    return [t, m]


@pytest.mark.parametrize("build", [self_neighbour, view_in_geometry_properties, standalone_pair,
                                   trees_pointing_at_each_other, subclass_node_holding_its_tree])
def test_cycles_through_cells_are_collected(build):
    refs = [weakref.ref(o) for o in build()]
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)


def test_no_leak_reported_at_exit():
    code = (
        "import numpy as np\n"
        "from vorn.field.perilmap import PerilMap\n"
        "from vorn.field.quadtree import QuadNode\n"
        "from vorn.field.geometry import PointRGJ\n"
        "f = PerilMap([PointRGJ([0, 0]), PointRGJ([5, 3])], minimum_cell_size=...)\n"
        "f.extra_info['cell'] = f.quadtree.root.children[0]\n"
        "f.quadtree.root.neighbors = [f.quadtree.root] * 8\n"
        "g = PerilMap([PointRGJ([1, 1]), PointRGJ([2, 4])], minimum_cell_size=...)\n"
        "g.quadtree.root.children = [f.quadtree.root.children[0]] + g.quadtree.root.children[1:]\n"
        "a, b = QuadNode((0, 0), 2.0, 0), QuadNode((-0.5, 0.5), 1.0, 1)\n"
        "a.children = [b, None, None, None]; b.neighbors = [a] * 8\n"
        "kept = f.quadtree.leaves, g.quadtree.root.children[1]\n"
    )
    assert_exits_without_leaks(code)


# ---- a failed edit changes nothing ------------------------------------------------------------


def wrong_leaves_set(f):
    f.quadtree.leaves = set()
    return lambda: f.addRGJ(PointRGJ([29.5, 0.5])), KeyError, X


def deep_cell_out_of_range(f):
    """The repair edits other cells in place before it reaches this one."""
    t = f.quadtree
    cell = max(tree_nodes(t.root.children[3]), key=lambda n: n.depth)
    cell.rgj_idx, cell.rgj_risks = [len(f) + 5], [1.0]
    # (the points of that cell cannot be answered)
    return lambda: f.delRGJ(0), IndexError, X[~holds(cell, X)]


@pytest.mark.parametrize("shared", [False, True], ids=["lists in the store", "lists shared"])
@pytest.mark.parametrize("failing", [wrong_leaves_set, deep_cell_out_of_range])
def test_a_failed_edit_leaves_field_and_tree_as_they_were(failing, shared):
    f = make_field()
    t = f.quadtree
    if shared:
        share_all_lists(t)
    edit, error, x = failing(f)
    leaves = t.leaves if failing is wrong_leaves_set else None
    before, want = (list(f.rgjs), tree_state(t)), answers(f, x)
    with pytest.raises(error):
        edit()
    assert (list(f.rgjs), tree_state(t)) == before
    assert_same_answers(answers(f, x), want)
    if leaves is not None:
        assert t.leaves is leaves and leaves == set()
    else:
        assert t.leaves == t.search_leaves(t.root)
    assert_same_answers(answers(f, x), answers(pickled(f), x))


def test_an_edit_of_another_field_on_the_same_tree_does_not_spoil_the_rollback():
    a = PerilMap([PointRGJ([x, y]) for x in np.linspace(0, 30, 5) for y in np.linspace(0, 30, 5)],
                 minimum_cell_size=...)
    t = a.quadtree
    b = PerilMap(list(a.rgjs))
    b.quadtree = t
    started, failures = [], []

    class Hook(QuadNode):
        """Runs edits of b, each failing and undone, when a's repair reads it."""

        @property
        def rgj_idx(self):
            if not started:
                started.append(True)
                for _ in range(6):
                    try:
                        b.delRGJ(0)
                    except IndexError as e:
                        failures.append(e)
            return QuadNode.rgj_idx.__get__(self)

        @rgj_idx.setter
        def rgj_idx(self, value):
            QuadNode.rgj_idx.__set__(self, value)

    br = t.root.children[3]
    hook = Hook(br.center, br.size, 1)
    hook.rgj_idx, hook.rgj_risks = br.__reduce__()[2][4], br.__reduce__()[2][5]
    bad = QuadNode(hook.center, hook.size / 2, 2)
    bad.rgj_idx, bad.rgj_risks = [99], [1.0]
    hook.children = [bad, None, None, None]
    hook.leaf = False
    t.replace_branch(t.root, "br", hook)
    before = tree_state(t)
    with pytest.raises(IndexError):
        a.delRGJ(0)
    if len(failures) != 6:
        pytest.fail("b's edits did not all fail")
    assert tree_state(t) == before


# ---- hostile sequences ------------------------------------------------------------------------


def test_a_weakref_callback_that_roots_a_tree_does_not_revive_a_dying_cell(field):
    """The callback runs while the cell's view is being freed: rooting a tree
    in its store must not hand that view out again."""
    root = QuadNode((0.0, 0.0), 2.0, 0)
    child = QuadNode((-0.5, 0.5), 1.0, 1)
    root.children = [child, None, None, None]
    got = []

    def callback(_):
        tree = copy.copy(field.quadtree)
        state = list(field.quadtree.__reduce__()[2])
        state[1], state[2] = root, set()
        tree.__setstate__(tuple(state))
        got.extend([tree, root.children[0]])

    ref = weakref.ref(child, callback)
    del child
    assert ref() is None and len(got) == 2
    fresh = [QuadNode((float(i), 9.0), 1.0, 0) for i in range(8)]
    assert not any(n is got[1] for n in fresh)
    assert got[1].center == (-0.5, 0.5) and root.children[0] is got[1]


def test_a_cycle_made_with_setstate_is_refused_by_the_walks(field):
    t = field.quadtree
    a = t.root.children[0]
    b = a.children[0]
    state = list(b.__reduce__()[2])
    state[3], state[9] = 0, [a, None, None, None]  # b above a, a above b
    b.__setstate__(tuple(state))
    assert b.children[0] is a and a.children[0] is b
    field.eval(X, max_depth=DEPTH)  # location stops where depths do not follow
    for walk in (lambda: t.search_leaves(t.root), lambda: pickle.dumps(t), lambda: field.delRGJ(0)):
        with pytest.raises(ValueError, match="malformed|cycle"):
            walk()
    assert "depth" in repr(t)


FINALIZER_GROWS_THE_STORE = """
import gc
import numpy as np
from vorn.field.geometry import PointRGJ
from vorn.field.perilmap import PerilMap
from vorn.field.quadtree import QuadNode

def shallowest_leaf(tree):
    level = [tree.root]
    while not any(n.leaf for n in level):
        level = [c for n in level for c in n.children if c is not None]
    return next(n for n in level if n.leaf)

def essence(state):
    return state[:4] + (state[4].tolist(), state[5].tolist()) + state[6:9]

wrong = []
for read in ("rgj_idx", "__reduce__"):
    for threshold in range(1, 9):
        pts = np.random.default_rng(0).uniform(0, 30, (20, 2))
        tree = PerilMap([PointRGJ(p) for p in pts], minimum_cell_size=...).quadtree
        root, leaf = tree.root, shallowest_leaf(tree)
        want = essence(root.__reduce__()[2])
        (cx, cy), s = leaf.center, leaf.size
        spare = QuadNode((cx - s / 4, cy + s / 4), s / 2, leaf.depth + 1)
        junk, runs = [], []

        def grow(phase, info):
            if phase == "start" and not runs:
                runs.append(phase)
                leaf.children = [spare, None, None, None]  # the store grows: its records move
                junk.extend(bytearray(b"\\x07" * k) for k in range(200000, 300000, 1000))

        gc.collect()
        gc.callbacks.append(grow)
        gc.set_threshold(threshold)
        try:
            got = root.rgj_idx.tolist() if read == "rgj_idx" else essence(root.__reduce__()[2])
        finally:
            gc.set_threshold(700)
            gc.callbacks.remove(grow)
        if got != (want[4] if read == "rgj_idx" else want):
            wrong.append((read, threshold))
print("wrong:", wrong)
"""


def test_a_finalizer_that_grows_the_store_while_a_cell_is_read():
    """A collection run by an allocation may run a finalizer that adds cells
    to the store (its records move): reading a cell must not keep using the
    old ones. In a subprocess, as the fault is a crash."""
    out = subprocess.run([sys.executable, "-c", FINALIZER_GROWS_THE_STORE],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "wrong: []"


class Meddler(PointRGJ):
    """A geometry that edits its field's tree once, when it is first measured."""

    action = None

    def meddle(self):
        act, type(self).action = type(self).action, None
        if act is not None:
            act(self.field)

    def squared_dist(self, x, **kwargs):
        self.meddle()
        return super().squared_dist(x, **kwargs)

    def eval(self, x, **kwargs):
        self.meddle()
        return super().eval(x, **kwargs)


def split_leaves(f):
    t = f.quadtree
    for leaf in list(t.leaves)[:100]:
        (cx, cy), s, d = leaf.center, leaf.size, leaf.depth + 1
        t.replace_branch(leaf, "tl", QuadNode((cx - s / 4, cy + s / 4), s / 2, d))


def cut_cells(f):
    for n in tree_nodes(f.quadtree.root)[:50]:
        n.children = [None] * 4
        n.rgj_idx, n.rgj_risks = [], []


def drop_tree_and_reuse_its_cells(f):
    kid = f.quadtree.root.children[0]
    f.quadtree = None
    gc.collect()
    other = make_field(4).quadtree
    other.root.children = [kid] + other.root.children[1:]


MID_QUERY = {
    "split leaves": split_leaves,
    "cut cells": cut_cells,
    "drop the tree": drop_tree_and_reuse_its_cells,
    "rebuild": lambda f: f.enable_quadtree(minimum_cell_size=...),
    "remove a geometry": lambda f: f.delRGJ(0),
}


@pytest.mark.parametrize("query", ["eval", "squared_dist", "gradient"])
@pytest.mark.parametrize("name", list(MID_QUERY))
def test_a_tree_edited_during_a_query_answers_the_next_one_as_edited(name, query):
    geoms = scattered_field_geoms(10) + [long_line()]
    geoms[4] = Meddler([5.0, 5.0])
    f = PerilMap(geoms, minimum_cell_size=...)
    geoms[4].field = f
    Meddler.action = MID_QUERY[name]
    getattr(f, query)(X, max_depth=DEPTH)
    assert Meddler.action is None
    assert_same_answers(answers(f), answers(pickled(f)))
