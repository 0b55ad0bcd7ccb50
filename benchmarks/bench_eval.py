"""Time PerilMap.eval on scattered point fields: direct route, quadtree route
and a plain NumPy version of the same formula.

    python benchmarks/bench_eval.py [--quick]

Query points are drawn inside the tree's extent (the region a planner
works in); points outside it are answered exactly by the root, which lists
every geometry, and cost as much as the direct route.

Where a full run would take too long (many geometries times many points),
the direct route and NumPy are timed on a slice of the points and scaled up
linearly in the number of points; such rows are marked with '~'.
"""

import argparse
import time

import numpy as np

from vorn.field.geometry import PointRGJ
from vorn.field.perilmap import PerilMap


def numpy_eval(centres, inv_metrics, x):
    """max over geometries of exp(-(x - c)^T M (x - c)), one geometry at a time."""
    best = np.full(len(x), np.inf)
    for c, m in zip(centres, inv_metrics):
        d = x - c
        d2 = m[0, 0] * d[:, 0] ** 2 + (m[0, 1] + m[1, 0]) * d[:, 0] * d[:, 1] + m[1, 1] * d[:, 1] ** 2
        np.minimum(best, d2, out=best)
    return np.exp(-best)


def timed(fn, repeat=1):
    best = np.inf
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def field_of(n_geoms, rng):
    side = 10.0 * np.sqrt(n_geoms)  # about 10 units between neighbours
    centres = rng.uniform(0, side, size=(n_geoms, 2))
    scales = rng.uniform(0.5, 2.0, size=(n_geoms, 2))
    reps = [np.diag(s) for s in scales]
    geoms = [PointRGJ(c, r) for c, r in zip(centres, reps)]
    inv = np.array([np.linalg.inv(r) for r in reps])
    return geoms, centres, inv, side


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes")
    ap.add_argument("--max-depth", type=int, default=8, help="max_depth of the quadtree route")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    geom_counts = [10, 1000] if args.quick else [10, 1000, 10000]
    point_counts = [10**4, 10**5] if args.quick else [10**4, 10**5, 10**6]
    budget = 2e8  # pair evaluations timed in full; beyond that, a slice is timed
    print(f"{'G':>6} {'n':>8} {'numpy s':>10} {'direct s':>10} {'tree s':>9} {'build s':>8}"
          f" {'np/direct':>10} {'direct/tree':>12} {'max |diff|':>10}")
    for g in geom_counts:
        geoms, centres, inv, side = field_of(g, rng)
        direct = PerilMap(geoms)
        build, tree = timed(lambda: PerilMap(geoms, minimum_cell_size=...))
        for n in point_counts:
            t = tree.quadtree
            x = rng.uniform(t.center - t.size / 2, t.center + t.size / 2, size=(n, 2))
            m = n if n * g <= budget else max(1000, int(budget // g))
            scale = n / m
            mark = "~" if m < n else " "
            t_np, ref = timed(lambda: numpy_eval(centres, inv, x[:m]))
            t_direct, a = timed(lambda: direct.eval(x[:m]), repeat=1 if m < n else 3)
            t_tree, b = timed(lambda: tree.eval(x, max_depth=args.max_depth), repeat=3)
            diff = np.abs(b[:m] - a).max()
            assert np.allclose(a, ref, rtol=0, atol=1e-12)
            t_np *= scale
            t_direct *= scale
            print(f"{g:>6} {n:>8} {t_np:>9.3f}{mark} {t_direct:>9.3f}{mark} {t_tree:>9.4f}"
                  f" {build:>8.3f} {t_np / t_direct:>10.1f} {t_direct / t_tree:>12.1f}"
                  f" {diff:>10.2e}")


if __name__ == "__main__":
    main()
