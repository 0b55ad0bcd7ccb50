"""Per-call cost of the field as a route planner calls it: a few points at a
time, on fields of growing size, and edits in a loop.

    python benchmarks/bench_engine.py [--quick] [--sizes 1000 10000 100000]

Each row gives the best of several runs. The machine is shared: compare
rows of one run (ratios), not runs of different days. The fields have a
constant density (one point geometry per 100 square units), so a quadtree
cell lists about as many geometries at every size; the reference row
`np.add(1.0, 1.0)` gives the machine's cost of one trivial Python-to-C call.
"""

import argparse
import ctypes
import os
import re
import shutil
import subprocess
import tempfile
import time

import numpy as np

from vorn.field.geometry import LineStringRGJ, PointRGJ
from vorn.field.perilmap import PerilMap


def best_of(fn, number, repeat=5):
    """Best time of one call, in seconds."""
    best = np.inf
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t) / number)
    return best


def density_geoms(count, seed=0):
    side = np.sqrt(100.0 * count)
    rng = np.random.default_rng(seed)
    return [PointRGJ(p) for p in rng.uniform(0, side, size=(count, 2))], side


def row(label, seconds, unit="us"):
    scale = {"us": 1e6, "ms": 1e3, "s": 1.0}[unit]
    print(f"  {label:<58} {seconds * scale:12.3f} {unit}")


def one_point_queries(sizes):
    print("one-point queries, quadtree (minimum_cell_size=5.0, max_depth=16)")
    row("np.add(1.0, 1.0)", best_of(lambda: np.add(1.0, 1.0), 20000))
    for count in sizes:
        geoms, side = density_geoms(count)
        t = time.perf_counter()
        f = PerilMap(geoms, minimum_cell_size=5.0)
        build = time.perf_counter() - t
        x = np.array([[side / 3, side / 2]])
        number = 2000 if count <= 10_000 else 200
        row(f"build the tree, {count} geometries", build, "s")
        row(f"eval, {count} geometries", best_of(lambda: f.eval(x, max_depth=16), number))
        row(f"squared_dist, {count} geometries", best_of(lambda: f.squared_dist(x, max_depth=16), number))
        row(f"gradient, {count} geometries", best_of(lambda: f.gradient(x, max_depth=16), number))
    print("one-point queries, direct route")
    geoms, side = density_geoms(10_000)
    f = PerilMap(geoms)
    x = np.array([[side / 3, side / 2]])
    row("eval, 10000 geometries", best_of(lambda: f.eval(x), 200))
    row("eval, empty field", best_of(lambda: PerilMap().eval(x), 2000))
    centres = np.array([g.coordinates for g in geoms])
    row("NumPy pairs, 10000 geometries", best_of(lambda: np.exp(-((centres - x) ** 2).sum(1).min()), 200))
    brute = brute_loop()
    if brute is not None:
        metrics = np.tile([1.0, 0.0, 1.0], (len(geoms), 1))
        out = np.empty(1)
        args = [a.ctypes.data_as(ctypes.c_void_p) for a in (x, centres, metrics, out)]
        row("C brute-force loop, 10000 geometries",
            best_of(lambda: brute(args[0], 1, args[1], args[2], len(geoms), args[3]), 2000))


def brute_loop():
    """The C reference loop of brute.cpp, built now (None without g++)."""
    if shutil.which("g++") is None:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    lib = os.path.join(tempfile.mkdtemp(), "brute.so")
    subprocess.run(["g++", "-O3", "-march=native", "-ffp-contract=off", "-shared", "-fPIC",
                    os.path.join(here, "brute.cpp"), "-o", lib], check=True)
    fn = ctypes.CDLL(lib).brute_risk
    fn.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p,
                   ctypes.c_size_t, ctypes.c_void_p]
    fn.restype = None
    return fn


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def tree_memory(count):
    """Memory and build time of one tree (resident memory before and after)."""
    print(f"quadtree of {count} point geometries (minimum_cell_size=5.0)")
    geoms, _ = density_geoms(count)
    f = PerilMap(geoms)
    before = rss_bytes()
    t = time.perf_counter()
    f.enable_quadtree(minimum_cell_size=5.0)
    build = time.perf_counter() - t
    grown = rss_bytes() - before
    leaves = int(re.search(r"(\d+) leaves", repr(f.quadtree)).group(1))
    nodes = leaves + (leaves - 1) // 3  # every inner cell has four children
    entries, stack = 0, [f.quadtree.root]
    while stack:
        node = stack.pop()
        entries += len(node.rgj_idx)
        stack.extend(c for c in node.children if c is not None)
    row("build", build, "s")
    print(f"  {nodes} cells, {entries} listed entries")
    print(f"  {'bytes per cell':<58} {grown / nodes:12.1f} B")
    print(f"  {'bytes per cell beyond 12 B per listed entry':<58} {(grown - 12 * entries) / nodes:12.1f} B")


def coastline(vertex_counts, n_points):
    """Cells of about one unit (minimum_cell_size=1.0), the noise of the
    points' distance to the line: a cell then holds a handful of segments of
    the sparse outline and a few dozen of the dense one."""
    print(f"tree eval near a wiggly line ({n_points} points, max_depth=12), per point")
    for count in vertex_counts:
        t = np.linspace(0, 2 * np.pi, count)
        line = np.column_stack([t * 200, 20 * np.sin(7 * t) + 5 * np.sin(53 * t)])
        f = PerilMap([LineStringRGJ(line)], minimum_cell_size=1.0)
        rng = np.random.default_rng(1)
        pick = rng.integers(0, count, n_points)
        x = line[pick] + rng.normal(0, 1.5, size=(n_points, 2))
        row(f"{count} vertices", best_of(lambda: f.eval(x, max_depth=12), 1, 3) / n_points)


def edits(add_counts, delete_size):
    print("edits")
    for count in add_counts:
        def loop():
            f = PerilMap()
            for i in range(count):
                f.addRGJ(PointRGJ([float(i % 97), float(i // 97)]))
        row(f"addRGJ in a loop, {count} additions", best_of(loop, 1, 1), "s")
    geoms, _ = density_geoms(delete_size)
    f = PerilMap(geoms, minimum_cell_size=5.0)
    for _ in range(3):
        f.addRGJ(PointRGJ([1.0, 1.0]))

    def delete_last():
        f.delRGJ(-1)
    row(f"delRGJ(-1) with a tree, {delete_size} geometries", best_of(delete_last, 1, 3), "ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    parser.add_argument("--sizes", type=int, nargs="*", default=None)
    args = parser.parse_args()
    sizes = args.sizes or ([1000, 10_000] if args.quick else [1000, 10_000, 100_000])
    one_point_queries(sizes)
    coastline([100, 1000] if args.quick else [100, 1000, 10_000], 10_000 if args.quick else 100_000)
    edits([500, 1000] if args.quick else [2000, 4000, 8000], 4000 if args.quick else 40_000)
    if os.path.exists("/proc/self/statm"):
        tree_memory(10_000 if args.quick else 100_000)


if __name__ == "__main__":
    main()
