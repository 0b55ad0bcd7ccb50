"""Threads inside large calls, and calls from several Python threads.

    python benchmarks/bench_threads.py [--quick] [--repeat K]

The field: 5,000 random point geometries at one per 100 square units, a
quadtree with minimum_cell_size=5.0; queries use max_depth=16. Every
figure is the best of K runs, the variants of one row measured in turn in
the same run, so that their ratio is meaningful on a busy machine.

Rows:
  threads    eval of 10^6 points (and other large calls, and quadtree
             builds) with the default number of threads against
             set_num_threads(1)
  python     two Python threads each calling eval (set_num_threads(1))
             against the same two calls one after the other
"""

import argparse
import threading
import time

import numpy as np

import vorn
from vorn.field.geometry import LineStringRGJ, PointRGJ
from vorn.field.perilmap import PerilMap


def best_of(fn, repeat):
    best = np.inf
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def make_field(n_geoms, rng):
    side = np.sqrt(100.0 * n_geoms)
    centres = rng.uniform(0, side, size=(n_geoms, 2))
    scales = rng.uniform(0.5, 2.0, size=(n_geoms, 2))
    field = PerilMap([PointRGJ(c, np.diag(s)) for c, s in zip(centres, scales)])
    field.enable_quadtree(minimum_cell_size=5.0)
    return field, side


def compare(name, fn, threads, repeat):
    """fn() timed with set_num_threads(1) and with `threads`, alternately."""
    one = many = np.inf
    for _ in range(repeat):
        vorn.set_num_threads(1)
        one = min(one, best_of(fn, 1))
        vorn.set_num_threads(threads)
        many = min(many, best_of(fn, 1))
    print(f"{name:<34} {one * 1e3:10.1f} {many * 1e3:10.1f} {one / many:8.2f}x")


def two_python_threads(fn, repeat):
    vorn.set_num_threads(1)

    def both():
        workers = [threading.Thread(target=fn) for _ in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    def sequence():
        fn()
        fn()

    seq = par = np.inf
    for _ in range(repeat):
        seq = min(seq, best_of(sequence, 1))
        par = min(par, best_of(both, 1))
    return seq, par


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="10^5 points instead of 10^6")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    default = vorn.get_num_threads()
    field, side = make_field(5000, rng)
    n = 10**5 if args.quick else 10**6
    pts = rng.uniform(0, side, size=(n, 2))
    direct = PerilMap(field.rgjs)
    few = rng.uniform(0, side, size=(20000, 2))

    print(f"default threads: {default}; {n} query points, 5000 point geometries\n")
    print(f"{'call':<34} {'1 thread':>10} {'default':>10} {'speed-up':>9}")
    print(f"{'':<34} {'(ms)':>10} {'(ms)':>10}")
    compare("eval (quadtree, max_depth=16)", lambda: field.eval(pts, max_depth=16), default, args.repeat)
    compare("squared_dist + references", lambda: field.squared_dist(pts, return_reference=True, max_depth=16), default, args.repeat)
    compare("gradient", lambda: field.gradient(pts, max_depth=16), default, args.repeat)
    compare("eval, direct, 20000 points", lambda: direct.eval(few), default, args.repeat)
    compare("to_image 1000 x 1000", lambda: field.to_image(resolution=1000, max_depth=16), default, args.repeat)
    compare("quadtree build", lambda: field.enable_quadtree(minimum_cell_size=5.0), default, args.repeat)
    lines = PerilMap(
        [
            LineStringRGJ(rng.uniform(0, 300, 2) + rng.normal(0, 3, (80, 2)).cumsum(0), np.eye(2))
            for _ in range(300)
        ]
    )
    compare("quadtree build, 300 lines x 80", lambda: lines.enable_quadtree(minimum_cell_size=2.0), default, args.repeat)

    seq, par = two_python_threads(lambda: field.eval(pts, max_depth=16), args.repeat)
    print(f"\ntwo Python threads each calling eval, set_num_threads(1):")
    print(f"  in sequence {seq * 1e3:.1f} ms, in two threads {par * 1e3:.1f} ms: {par / seq:.2f}x the time")
    vorn.set_num_threads(default)


if __name__ == "__main__":
    main()
