"""Repeated calls must not make the process grow."""

import gc
import os
import pickle
import tracemalloc

import numpy as np
import pytest

from hostile_calls import geometries
from vorn import io
from vorn.field.geometry import LineStringRGJ, PointRGJ
from vorn.field.perilmap import PerilMap
from vorn.fn import interpolate_along_route

pytestmark = [
    pytest.mark.skipif(
        bool(os.environ.get("VORN_SANITIZED")) or not os.path.exists("/proc/self/statm"),
        reason="memory is measured on a plain build (the sanitizer keeps freed memory aside)"),
    pytest.mark.slow,
]

ITERATIONS = 10_000


def rss():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


X = np.array([[0.5, 0.5], [3.0, 2.0], [6.0, 6.0]])


def concrete():
    """One geometry of every exported type."""
    return geometries()[:5]


def field():
    return PerilMap(geometries())


def tree_field():
    return PerilMap(concrete(), minimum_cell_size=3.0)


def operations():
    f, t = field(), tree_field()
    g = geometries()
    e = PerilMap(concrete())
    blob = pickle.dumps(t)
    bad = {"type": "Point", "coordinates": [np.nan, 0]}
    return {
        "eval": lambda: f.eval(X),
        "eval tree": lambda: t.eval(X, max_depth=4),
        "squared_dist refs": lambda: t.squared_dist(X, return_reference=True),
        "squared_dist_list": lambda: f.squared_dist_list(X),
        "vectors": lambda: t.repulsion_vectors(X, return_reference=True),
        "gradient": lambda: f.gradient(X),
        "boxes": lambda: (t.find_bbox(X[0]), t.in_bbox(X[1])),
        "geometry queries": lambda: [(h.eval(X), h.gradient(X), h.contact_point(X, min_dist_select=False)) for h in g],
        "route": lambda: f.estimate_route_area([[0, 0], [5, 5]], step=0.5),
        "sampling": lambda: interpolate_along_route([[0, 0], [5, 5]], step=0.5),
        "raster": lambda: f.to_image(8),
        "export": lambda: e.toRGeoJSON(),
        "construct": lambda: PerilMap([PointRGJ([0, 0]), LineStringRGJ([[1, 1], [2, 2]])]),
        "construct tree": lambda: tree_field(),
        "pickle": lambda: pickle.loads(pickle.dumps(t)),
        "unpickle": lambda: pickle.loads(blob),
        "edits": lambda: (tree_field().addRGJ(PointRGJ([1, 1])), tree_field().delRGJ(0)),
        "io": lambda: io.from_document(e.toRGeoJSON()),
        "bare and re-init": lambda: ([type(h).__new__(type(h)) for h in g],
                                     _raises(lambda: g[0].__init__([np.nan, 0])),
                                     _raises(lambda: g[4].__init__([bad])),
                                     g[2].__init__([[0, 0], [1, 1]]),
                                     _raises(lambda: PointRGJ.__new__(PointRGJ).eval(X))),
        "errors": lambda: [_raises(lambda: f.eval("x")), _raises(lambda: PointRGJ([np.nan, 0])),
                           _raises(lambda: f.addRGJ(bad)), _raises(lambda: t.eval(X, max_depth=-1))],
    }


def _raises(fn):
    try:
        fn()
    except Exception:
        return True
    return False


@pytest.mark.parametrize("name", sorted(operations()))
def test_repeated_calls_do_not_grow(name):
    op = operations()[name]
    for _ in range(200):  # warm up caches and allocator pools
        op()
    gc.collect()
    start = rss()
    for _ in range(ITERATIONS):
        op()
    gc.collect()
    grown = rss() - start
    # a leak of even a few hundred bytes per call would add up to more
    assert grown < 4 * 1024 * 1024, f"{name}: the process grew by {grown} bytes"
    # and no Python object is left behind (tracemalloc sees every one, but
    # slows calls down, so fewer of them). Objects that caches replace now
    # and then are only traced once replaced, so measure after a round with
    # tracing on.
    tracemalloc.start()
    for _ in range(ITERATIONS // 10):
        op()
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(ITERATIONS // 10):
        op()
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 64 * 1024, f"{name}: Python objects grew by {grown} bytes"
