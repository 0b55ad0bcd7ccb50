"""The field's kernels against a brute-force C loop, on the direct route.

    python benchmarks/bench_kernels.py [--quick]

The reference (brute_risk_parts in brute.cpp, built here with
-O3 -march=native -ffp-contract=off, one thread) takes, for each query
point, the smallest metric squared distance over all parts (points, and
segments with S, v and 1/(v.S.v) precomputed, t clipped to [0, 1]), then
one exp; it goes through the points in blocks of 64, every part against a
block, so that the compiler vectorises it ("loop"). The column "plain" is
the same loop point by point (not vectorised). PerilMap.eval runs on one thread (vorn.set_num_threads(1)), without
a quadtree. Query points come in grid order (rows of a raster, each point
near the one before) or in random order. Each figure is the best of several
runs, the two measured in turn; the ratio is field time / loop time.
"""

import argparse
import ctypes
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np

import vorn
from vorn.field.geometry import LineStringRGJ, MultiPointRGJ, PointRGJ
from vorn.field.perilmap import PerilMap


def reference_loops():
    """brute_risk_parts and brute_risk_parts_plain of brute.cpp, built now
    (None without g++)."""
    if shutil.which("g++") is None:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    lib = os.path.join(tempfile.mkdtemp(), "brute.so")
    subprocess.run(["g++", "-O3", "-march=native", "-ffp-contract=off", "-shared", "-fPIC",
                    os.path.join(here, "brute.cpp"), "-o", lib], check=True)
    loops = []
    for name in ("brute_risk_parts", "brute_risk_parts_plain"):
        fn = getattr(ctypes.CDLL(lib), name)
        fn.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                       ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
        fn.restype = None
        loops.append(fn)
    return loops


def parts_of(geoms):
    """The point rows (x, y, a, h, d) and segment rows of brute_risk_parts."""
    points, segs = [], []
    for g in geoms:
        m = np.asarray(g.inv_repulsion, dtype=float)
        a, h, d = m[0, 0], 0.5 * (m[0, 1] + m[1, 0]), m[1, 1]
        xy = np.asarray(g.coordinates, dtype=float).reshape(-1, 2)
        if isinstance(g, LineStringRGJ):
            for p, q in zip(xy[:-1], xy[1:]):
                v = q - p
                vsv = a * v[0] * v[0] + 2.0 * h * v[0] * v[1] + d * v[1] * v[1]
                segs.append([p[0], p[1], v[0], v[1], a, h, d, 1.0 / vsv if vsv > 0 else 0.0])
        else:
            points.extend([x, y, a, h, d] for x, y in xy)
    return (np.ascontiguousarray(points, dtype=float).reshape(-1, 5),
            np.ascontiguousarray(segs, dtype=float).reshape(-1, 8))


def metric(rng):
    s = rng.uniform(0.5, 2.0, 2)
    c = rng.uniform(-0.3, 0.3) * np.sqrt(s[0] * s[1])
    return np.array([[s[0], c], [c, s[1]]])


def line(rng, side, vertices):
    start = rng.uniform(0, side, 2)
    steps = rng.normal(0, side / 60.0, (vertices - 1, 2))
    return LineStringRGJ(np.vstack([start, start + steps.cumsum(0)]), metric(rng))


def fields(rng):
    side = 200.0
    yield "5000 points", side * 3.5, [
        PointRGJ(c, metric(rng)) for c in rng.uniform(0, side * 3.5, (5000, 2))]
    yield "200 line strings x 20 vertices", side, [line(rng, side, 20) for _ in range(200)]
    mixed = [PointRGJ(c, metric(rng)) for c in rng.uniform(0, side, (100, 2))]
    mixed += [line(rng, side, 20) for _ in range(100)]
    mixed += [MultiPointRGJ(rng.uniform(0, side, (5, 2)), metric(rng)) for _ in range(20)]
    yield "220 mixed (100 points, 100 lines, 20 multipoints)", side, mixed


def queries(side, n, order, rng):
    if order == "grid":
        k = int(np.ceil(np.sqrt(n)))
        xs = np.linspace(0, side, k)
        g = np.stack(np.meshgrid(xs, xs), -1).reshape(-1, 2)[:n]
        return np.ascontiguousarray(g)
    return rng.uniform(0, side, (n, 2))


def best_of(fn, repeat):
    best = np.inf
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="10^4 query points instead of 10^5")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    loops = reference_loops()
    if loops is None:
        raise SystemExit("g++ is needed to build the reference loops")
    vorn.set_num_threads(1)
    rng = np.random.default_rng(0)
    n = 10**4 if args.quick else 10**5
    print(f"{n} query points, one thread; times in ms (best of {args.repeat})\n")
    print(f"{'field':<52} {'order':<7} {'field':>8} {'loop':>8} {'ratio':>7} {'plain':>8} {'ratio':>7}")
    for name, side, geoms in fields(rng):
        f = PerilMap(geoms)
        points, segs = parts_of(geoms)
        for order in ("grid", "random"):
            x = queries(side, n, order, rng)
            out = np.empty(len(x))
            ptr = [a.ctypes.data_as(ctypes.c_void_p) for a in (x, points, segs, out)]

            def run(loop):
                loop(ptr[0], len(x), ptr[1], len(points), ptr[2], len(segs), ptr[3])

            mine, ref, plain = np.inf, np.inf, np.inf
            for _ in range(args.repeat):
                mine = min(mine, best_of(lambda: f.eval(x), 1))
                ref = min(ref, best_of(lambda: run(loops[0]), 1))
                plain = min(plain, best_of(lambda: run(loops[1]), 1))
            # the same risks, up to rounding (the kernels measure segments
            # their own, exact, way)
            for loop in loops:
                run(loop)
                assert np.allclose(f.eval(x), out, rtol=1e-9, atol=1e-300), name
            print(f"{name:<52} {order:<7} {mine * 1e3:8.1f} {ref * 1e3:8.1f} {mine / ref:6.2f}x"
                  f" {plain * 1e3:8.1f} {mine / plain:6.2f}x")
    vorn.set_num_threads(vorn._default_num_threads())


if __name__ == "__main__":
    main()
