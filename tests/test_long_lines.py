"""Long line strings on the quadtree route: each cell measures only the
segments that can be nearest to a point in it, with answers bit-identical
to measuring every segment (a restored tree measures every segment)."""

import pickle

import numpy as np
import pytest

from vorn.field.geometry import LineStringRGJ, MultiLineStringRGJ, PointRGJ
from vorn.field.perilmap import PerilMap


def coast(n, shift=0.0):
    t = np.linspace(0.0, 2.0 * np.pi, n)
    return np.column_stack([t * 20.0, 3.0 * np.sin(7.0 * t) + np.sin(53.0 * t) + shift])


@pytest.fixture(scope="module")
def field():
    aniso = np.array([[2.0, 0.3], [-0.1, 0.5]])
    return PerilMap(
        [
            LineStringRGJ(coast(700), aniso),
            MultiLineStringRGJ([coast(150, 9.0), coast(120, -9.0)[::-1]]),
            PointRGJ([60.0, 1.0]),
        ],
        minimum_cell_size=0.5,
    )


def points():
    rng = np.random.default_rng(3)
    line = coast(700)
    near = line[rng.integers(0, 700, 3000)] + rng.normal(0.0, 1.0, (3000, 2))
    far = rng.uniform([-20.0, -25.0], [150.0, 25.0], (2000, 2))  # inside and outside the tree
    return np.vstack([near, far, line[::7], coast(150, 9.0)[::5]])


def answers(f, x):
    d2, ref = f.squared_dist(x, return_reference=True, max_depth=14)
    return {
        "eval": f.eval(x, max_depth=14),
        "squared_dist": d2,
        "reference": ref,
        "euclid": f.squared_dist(x, scaled=False, max_depth=14),
        "list": f.squared_dist_list(x, max_depth=14),
        "gradient": f.gradient(x, max_depth=14),
    }


def check_same(f, x):
    want = answers(pickle.loads(pickle.dumps(f)), x)
    for name, got in answers(f, x).items():
        np.testing.assert_array_equal(got, want[name], err_msg=name)


def test_answers_equal_those_from_every_segment(field):
    check_same(field, points())


@pytest.mark.parametrize("depth", [0, 3, 8])
def test_shallow_lookups_equal_those_from_every_segment(field, depth):
    x = points()[::5]
    want = pickle.loads(pickle.dumps(field)).eval(x, max_depth=depth)
    np.testing.assert_array_equal(field.eval(x, max_depth=depth), want)


def test_a_line_changed_after_the_build_is_measured_on_every_segment():
    f = PerilMap([LineStringRGJ(coast(300))], minimum_cell_size=0.5)
    x = points()
    f.eval(x)
    f[0].set_coordinates(coast(300, 4.0))
    check_same(f, x)


def test_node_lists_set_from_python_drop_the_reach():
    f = PerilMap([LineStringRGJ(coast(300)), PointRGJ([5.0, 5.0])], minimum_cell_size=0.5)
    stack = [f.quadtree.root]
    while stack:
        node = stack.pop()
        node.rgj_idx = np.asarray(node.rgj_idx)[::-1].copy()
        node.rgj_risks = np.asarray(node.rgj_risks)[::-1].copy()
        stack.extend(c for c in node.children if c is not None)
    check_same(f, points())


@pytest.mark.parametrize(
    "edit",
    [
        lambda g: g.inv_repulsion.__setitem__((0, 0), 40.0),
        lambda g: g.inv_repulsion.__setitem__((1, 0), 0.9),
    ],
    ids=["scaled", "skewed"],
)
def test_a_metric_edited_in_place_after_the_build_is_measured_on_every_segment(edit):
    f = PerilMap([LineStringRGJ(coast(300))], minimum_cell_size=0.5)
    x = points()
    f.eval(x)
    edit(f[0])
    check_same(f, x)


@pytest.mark.parametrize("scale", [1.0, 1e300, 1e-300])
def test_a_few_points_get_the_bits_of_a_large_batch(scale):
    """Few points against many geometries take a path of their own."""
    rng = np.random.default_rng(11)
    geoms = [PointRGJ(p) for p in rng.uniform(-50, 50, (150, 2)) * scale]
    geoms += [LineStringRGJ(rng.uniform(-50, 50, (5, 2)) * scale, [[2.0, 0.3], [-0.1, 0.5]])
              for _ in range(40)]
    f = PerilMap(geoms)
    x = np.vstack([rng.uniform(-60, 60, (300, 2)) * scale, [g.coordinates for g in geoms[:20]]])
    queries = (
        f.eval,
        lambda p: f.squared_dist(p, return_reference=True)[0],
        lambda p: f.squared_dist(p, return_reference=True)[1],
        lambda p: f.squared_dist(p, scaled=False),
        f.gradient,
    )
    for query in queries:
        single = np.concatenate([query(x[i : i + 1]) for i in range(len(x))])
        np.testing.assert_array_equal(single, query(x))


def test_cells_edited_by_additions_and_removals_keep_exact_answers():
    # the added line's cells come from the merge, every index shifts down
    # with the removal of the first geometry
    f = PerilMap([PointRGJ([5.0, 40.0]), LineStringRGJ(coast(700))], minimum_cell_size=0.5)
    f.addRGJ(LineStringRGJ(coast(300, 4.0), [[1.5, 0.2], [0.2, 0.7]]))
    f.addField([PointRGJ([30.0, 2.0]), MultiLineStringRGJ([coast(90, -6.0)])])
    f.delRGJ(0)
    check_same(f, points())
