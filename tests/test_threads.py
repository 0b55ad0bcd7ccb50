"""Large calls split their points in blocks over threads.

The answers are bit for bit those of one thread and those of small calls;
readers on other threads get the answer of a whole state of a field that
one thread edits meanwhile; Ctrl-C stops a long call on the main thread and
leaves the field as it was; vorn.set_num_threads and VORN_NUM_THREADS set
the number of threads."""

import functools
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import vorn
from helpers import scattered_field_geoms
from vorn.field.geometry import LineStringRGJ, MultiLineStringRGJ, PointRGJ
from vorn.field.perilmap import PerilMap

MANY_THREADS = (2, 3, 8)
ANISO = np.array([[2.0, 0.3], [-0.1, 0.5]])


@pytest.fixture(autouse=True)
def keep_thread_count():
    before = vorn.get_num_threads()
    yield
    vorn.set_num_threads(before)


def assert_same_bits(got, want, what):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape, (
        f"{what}: {got.dtype}{got.shape} != {want.dtype}{want.shape}"
    )
    if got.tobytes() != want.tobytes():
        differ = got.view(np.uint8).reshape(got.shape + (-1,)) != want.view(np.uint8).reshape(
            want.shape + (-1,)
        )
        rows = np.flatnonzero(differ.reshape(len(got), -1).any(axis=1)) if got.ndim else []
        pytest.fail(f"{what}: {len(rows)} rows differ in their bits, first at {list(rows[:5])}")


def run_python(code, *args, env=None, timeout=120):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )


# ---- the fields ----------------------------------------------------------------


def coast(n, shift=0.0):
    """A wiggly line of n vertices from x = 0 to 125."""
    t = np.linspace(0.0, 2.0 * np.pi, n)
    return np.column_stack([t * 20.0, 3.0 * np.sin(7.0 * t) + np.sin(53.0 * t) + shift])


class TracedPoint(PointRGJ):
    """A Python point that measures through its own squared_dist and notes
    the threads it is asked on."""

    asked_on = set()

    def squared_dist(self, x, *args, **kwargs):
        TracedPoint.asked_on.add(threading.get_ident())
        return super().squared_dist(x, *args, **kwargs)


def point_geoms():
    # two clusters with an empty band between them: the cells there list nothing
    near = scattered_field_geoms(100, seed=1, side=20.0)
    far = scattered_field_geoms(100, seed=2, side=20.0)
    for g in far:
        g.set_coordinates(np.asarray(g.coordinates) + 60.0)
    return near + far


def line_geoms():
    # 79 segments and more each: the tree keeps a reach per cell for them
    lines = [LineStringRGJ(coast(100, s), ANISO) for s in (-12.0, -4.0, 4.0, 12.0)]
    lines.append(LineStringRGJ(coast(80, -20.0)[::-1], [[1.0, -0.2], [-0.2, 0.6]]))
    return lines


def mixed_geoms():
    points = scattered_field_geoms(80, seed=3, side=60.0)
    for g in points:
        g.set_coordinates(np.asarray(g.coordinates) + [30.0, -30.0])
    return points + [LineStringRGJ(coast(100, s), ANISO) for s in (-15.0, 0.0, 15.0)]


def python_geoms():
    # Python geometries, measured with the GIL on the calling thread, beside
    # a multi line string (whose model every query reads again)
    traced = [
        TracedPoint(p, [[1.5, 0.2], [0.2, 0.9]]) for p in ([40.0, 5.0], [80.0, -20.0], [5.0, 25.0])
    ]
    multi = MultiLineStringRGJ([coast(90, 20.0), coast(70, -20.0)[::-1]])
    return mixed_geoms()[::2] + traced + [multi]


KINDS = {
    # geometries, number of query points: on the direct route a call is large
    # from 128 points and 131072 point-geometry pairs, on the tree from 2048 points
    "points": (point_geoms, 4096),
    "lines": (line_geoms, 27000),
    "mixed": (mixed_geoms, 4096),
    "python": (python_geoms, 4096),
}

# route: (the quadtree's minimum cell size, None for no tree; how the
# queries are asked: directly, with a selection, or the max_depth of a lookup)
ROUTES = {
    "direct": (None, "direct"),
    "selected": (..., "selected"),  # a tree, bypassed by filted_idx
    "tree-0": (..., 0),
    "tree-2": (..., 2),
    "tree-leaves": (..., None),
    "hollow": (..., "hollow"),  # a root that lists nothing: some points get no geometry
    # small cells: for the points, more cells than twice the query points, so
    # that the walk reads the tree's own cells, not a copy
    "fine": (0.3, None),
}


def selection(n_geoms):
    """Every index, the last one first and written from the end."""
    return [-1] + list(range(n_geoms - 2, -1, -1))


@functools.lru_cache(maxsize=None)
def field_for(kind, route):
    make, _ = KINDS[kind]
    cell, how = ROUTES[route]
    f = PerilMap(make(), minimum_cell_size=cell)
    if how == "hollow":
        root = f.quadtree.root
        root.rgj_idx = np.array([], dtype=np.asarray(root.rgj_idx).dtype)
        root.rgj_risks = np.array([], dtype=np.float64)
    return f


@functools.lru_cache(maxsize=None)
def probe(kind):
    """Query points: inside the field's box, on and near the geometries'
    vertices, and outside the box (and so outside the tree)."""
    make, n = KINDS[kind]
    rng = np.random.default_rng(5)
    x0, x1, y0, y1 = PerilMap(make()).get_extent()
    w, h = x1 - x0, y1 - y0
    verts = np.vstack([vertices(g) for g in make()])
    n_out, n_on = n // 8, n // 8
    inside = rng.uniform([x0, y0], [x1, y1], (n - n_out - 2 * n_on, 2))
    on = verts[rng.integers(0, len(verts), n_on)]
    near = on + rng.normal(0.0, 0.7, on.shape)
    angle = rng.uniform(0.0, 2.0 * np.pi, n_out)
    radius = rng.uniform(0.75, 2.0, n_out) * max(w, h)
    centre = np.array([(x0 + x1) / 2, (y0 + y1) / 2])
    out = centre + radius[:, None] * np.column_stack([np.cos(angle), np.sin(angle)])
    x = np.vstack([inside, on, near, out])
    return x[rng.permutation(len(x))]


def vertices(g):
    c = g.coordinates
    return np.vstack([np.atleast_2d(p) for p in c]) if isinstance(c, list) else np.atleast_2d(c)


def route_args(f, route):
    how = ROUTES[route][1]
    if how == "selected":
        return {"filted_idx": selection(len(f))}
    if how == "direct":
        return {}
    return {"max_depth": None if how == "hollow" else how}


def answers(f, x, route):
    kw = route_args(f, route)
    grad_kw = {} if "filted_idx" in kw else kw
    d2, ref = f.squared_dist(x, return_reference=True, **kw)
    return {
        "eval": f.eval(x, **kw),
        "call": f(x, **kw),
        "squared_dist": d2,
        "reference": ref,
        "unscaled": f.squared_dist(x, scaled=False, **kw),
        "not inverted": f.squared_dist(x, inverted=False, **kw),
        "list": f.squared_dist_list(x, **kw),
        "gradient": f.gradient(x, **grad_kw),
    }


CASES = [
    pytest.param(kind, route, id=f"{kind}-{route}")
    for kind in KINDS
    for route in ROUTES
    if not (route in ("hollow", "fine") and kind == "python")
]


@pytest.mark.parametrize("kind", ["points", "lines", "mixed"])
def test_the_probes_reach_outside_the_tree_and_cells_that_list_nothing(kind):
    tree, x = field_for(kind, "tree-leaves").quadtree, probe(kind)
    outside = np.any(np.abs(x - tree.center) > tree.size / 2, axis=1)
    assert outside.any() and not outside.all()
    chains = tree.find_quads_chain(x[~outside][:1000])
    assert any(len(chain[-1].rgj_idx) == 0 for chain in chains)
    # where even the root lists nothing, a point gets no geometry
    d2 = field_for(kind, "hollow").squared_dist(x, max_depth=None)
    assert np.isinf(d2).any() and np.isfinite(d2).any()


@pytest.mark.parametrize("kind, route", CASES)
def test_large_calls_answer_the_same_bits_on_any_number_of_threads(kind, route):
    f, x = field_for(kind, route), probe(kind)
    vorn.set_num_threads(1)
    want = answers(f, x, route)
    for n in MANY_THREADS:
        vorn.set_num_threads(n)
        for name, got in answers(f, x, route).items():
            assert_same_bits(got, want[name], f"{name} on {n} threads")


@pytest.mark.parametrize("kind, route", CASES)
def test_large_calls_answer_the_bits_of_small_calls(kind, route):
    """Small calls (under 128 points) run on the calling thread only: the
    blocks of a large call must put every point's answer in its own row."""
    f, x = field_for(kind, route), probe(kind)
    vorn.set_num_threads(1)
    pieces = [answers(f, x[i : i + 100], route) for i in range(0, len(x), 100)]
    vorn.set_num_threads(3)
    got = answers(f, x, route)
    for name in got:
        want = np.concatenate([p[name] for p in pieces])
        assert_same_bits(got[name], want, name)


@pytest.mark.parametrize("kind", ["points", "lines", "python"])
@pytest.mark.parametrize("route", ["direct", "selected", "tree-2", "tree-leaves"])
def test_images_and_route_estimates_do_not_depend_on_the_number_of_threads(kind, route):
    f = field_for(kind, route)
    kw = route_args(f, route)
    image_kw = dict(kw) if "filted_idx" in kw else {"max_depth": kw.get("max_depth", 2)}
    est_kw = {} if "filted_idx" in kw else {"max_depth": kw.get("max_depth", 3)}
    x0, x1, y0, y1 = f.get_extent()
    # through the field and out of it on both sides
    route_line = np.array([[x0 - 20.0, y0], [x1, y1], [x1 + 15.0, y0 - 10.0], [x0, (y0 + y1) / 2]])

    def results():
        image, extent = f.to_image(resolution=180, margin=8.0, **image_kw)
        return {
            "image": image,
            "extent": np.array(extent),
            "area": np.float64(f.estimate_route_area(route_line, n=30000, **est_kw)),
            "highest": np.float64(f.estimate_route_highest_risk(route_line, n=30000, **est_kw)),
            "sqrt area": np.float64(
                f.estimate_route_area(route_line, n=30000, scale_transform=np.sqrt, **est_kw)
            ),
        }

    vorn.set_num_threads(1)
    want = results()
    assert want["image"].size >= 2048 and 0.0 < want["highest"] <= 1.0
    for n in MANY_THREADS:
        vorn.set_num_threads(n)
        for name, got in results().items():
            assert_same_bits(got, want[name], f"{name} on {n} threads")


@pytest.mark.parametrize("route", ["direct", "selected", "tree-2"])
def test_python_geometries_are_asked_on_the_calling_thread_only(route):
    f, x = field_for("python", route), probe("python")
    vorn.set_num_threads(8)
    callers = {}

    def ask():
        TracedPoint.asked_on.clear()
        answers(f, x, route)
        callers[threading.get_ident()] = set(TracedPoint.asked_on)

    ask()
    worker = threading.Thread(target=ask)
    worker.start()
    worker.join()
    assert len(callers) == 2
    for caller, asked_on in callers.items():
        assert asked_on == {caller}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize(
    "route, query",
    [
        ("direct", "eval"),
        ("tree-2", "eval"),
        ("tree-leaves", "squared_dist"),
        ("direct", "gradient"),
        ("tree-2", "gradient"),
        ("direct", "multi"),
    ],
)
def test_a_large_call_of_native_geometries_lets_other_threads_run(route, query, threads):
    f = field_for("lines", route)
    x = np.vstack([probe("lines")] * 2)
    kw = route_args(f, route)
    if query == "multi":
        # geometries whose model every query reads again (read with the GIL
        # first, then shared by the blocks)
        f = PerilMap([MultiLineStringRGJ([coast(90, s), coast(70, -s)[::-1]]) for s in (5.0, 20.0)])
        x = np.vstack([x] * 3)  # a large call: 131072 point-geometry pairs and more
        query = "eval"
    call = functools.partial(getattr(f, query), x, **kw)
    vorn.set_num_threads(threads)
    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(1e-4)  # lets the GIL go

    # no forced switches: the ticker runs during the call only when the call
    # lets the GIL go
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    ticker = threading.Thread(target=tick)
    try:
        ticker.start()
        while ticks[0] == 0:
            time.sleep(1e-3)
        before = ticks[0]
        call()
        during = ticks[0] - before
    finally:
        stop.set()
        ticker.join()
        sys.setswitchinterval(interval)
    assert during > 0


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("with_tree", [False, True], ids=["direct", "tree"])
def test_a_metric_gone_bad_gives_the_error_of_a_small_call(with_tree, threads):
    geoms = point_geoms()
    f = PerilMap(geoms, minimum_cell_size=... if with_tree else None)
    bad = geoms[150]
    rng = np.random.default_rng(2)
    centre = np.atleast_2d(np.asarray(bad.coordinates))[0]
    few = centre + rng.normal(0.0, 0.5, (10, 2))
    many = np.vstack([probe("points"), few])
    f.eval(many)  # the model is compiled with a finite metric first
    bad.inv_repulsion[0, 0] = np.nan  # edited in place: seen by the next query
    queries = {
        "eval": f.eval,
        "squared_dist": f.squared_dist,
        "list": f.squared_dist_list,
        "gradient": f.gradient,
    }
    vorn.set_num_threads(threads)
    for name, query in queries.items():
        with pytest.raises(Exception) as small:
            query(few)
        with pytest.raises(Exception) as large:
            query(many)
        assert (large.type, str(large.value)) == (small.type, str(small.value)), name


# ---- readers while one thread edits ---------------------------------------------


def edited_field(with_tree):
    geoms = point_geoms() + [LineStringRGJ(coast(100, 40.0) * [0.6, 1.0], ANISO)]
    return PerilMap(geoms, minimum_cell_size=... if with_tree else None)


def edits(sequence, with_tree):
    """The edits of a sequence; with a tree, new trees are built on the way."""
    if sequence == "add and remove":
        return [
            lambda f: f.addRGJ(PointRGJ([40.0, 40.0], [[4.0, 0.0], [0.0, 4.0]])),
            lambda f: f.addRGJ(LineStringRGJ(coast(120, 10.0) * [0.6, 1.0], ANISO.T)),
            lambda f: f.delRGJ([0, 7, 150]),
            lambda f: f.addField([PointRGJ([70.0, 10.0]), PointRGJ([10.0, 70.0], ANISO)]),
            lambda f: f.delRGJ(-2),
            lambda f: f.delRGJ(3),
        ]
    out = [
        lambda f: f[5].set_repulsion([[3.0, 0.5], [0.5, 1.0]]),
        lambda f: f[-1].set_repulsion([[0.5, 0.0], [0.0, 2.5]]),
    ]
    out += [
        lambda f: f.set_all_repulsion([[1.5, 0.2], [0.2, 0.8]]),
        lambda f: f.set_all_repulsion([[0.6, 0.0], [0.0, 0.6]]),
    ] * 5
    out.append(lambda f: f[0].set_repulsion([[2.0, -0.4], [-0.4, 1.0]]))
    if with_tree:
        out.insert(5, lambda f: f.enable_quadtree(minimum_cell_size=2.0))
        out.append(lambda f: f.enable_quadtree(minimum_cell_size=..., risk_epsilon=0.05))
    return out


def reader_answers(f, x):
    d2, ref = f.squared_dist(x, return_reference=True)
    return f.eval(x).tobytes(), d2.tobytes() + ref.tobytes()


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("with_tree", [False, True], ids=["direct", "tree"])
@pytest.mark.parametrize("sequence", ["add and remove", "repulsions and trees"])
def test_readers_get_the_answer_of_a_whole_state_while_another_thread_edits(
    sequence, with_tree, threads
):
    vorn.set_num_threads(threads)
    x = np.random.default_rng(4).uniform(-10.0, 90.0, (8192, 2))
    # the answers of every state the field passes through, on a twin
    twin = edited_field(with_tree)
    states = [reader_answers(twin, x)]
    for edit in edits(sequence, with_tree):
        edit(twin)
        states.append(reader_answers(twin, x))
    # a state is known by the first one with its answers (the sequence comes
    # back to earlier states, and a new tree may answer as the one before)
    evals, dists = {}, {}
    for k, (e, d) in enumerate(states):
        evals.setdefault(e, k)
        dists.setdefault(d, k)
    assert len(evals) >= 5 and len(dists) >= 5

    f = edited_field(with_tree)
    readers = 3
    done = threading.Event()
    calls = []  # one entry per finished call (list.append is atomic)
    seen, errors = [], []

    def read():
        try:
            while not done.is_set():
                e = f.eval(x).tobytes()
                calls.append(1)
                d2, ref = f.squared_dist(x, return_reference=True)
                calls.append(1)
                seen.append((evals.get(e, -1), dists.get(d2.tobytes() + ref.tobytes(), -1)))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def wait_for_calls(count):
        # enough calls that each reader has started one after the last edit
        target = len(calls) + count
        deadline = time.monotonic() + 60.0
        while len(calls) < target and not errors:
            assert time.monotonic() < deadline, "the readers made no progress"
            time.sleep(1e-3)

    pool = [threading.Thread(target=read) for _ in range(readers)]
    for t in pool:
        t.start()
    try:
        for edit in edits(sequence, with_tree):
            wait_for_calls(4 * readers)
            edit(f)
        wait_for_calls(4 * readers)
    finally:
        done.set()
        for t in pool:
            t.join()
    assert not errors, sorted({f"{type(e).__name__}: {e}" for e in errors})
    mixed = [s for s in seen if -1 in s]
    assert not mixed, f"{len(mixed)} of {len(seen)} answers belong to no state"
    # every state was read: the readers ran through all the edits
    assert {k for s in seen for k in s} == set(evals.values()) | set(dists.values())
    assert reader_answers(f, x) == states[-1]


# ---- Ctrl-C ----------------------------------------------------------------------

INTERRUPTED = r"""
import os, signal, sys, threading
import numpy as np
import vorn
from vorn.field.geometry import MultiPointRGJ, PointRGJ
from vorn.field.perilmap import PerilMap

vorn.set_num_threads(int(sys.argv[1]))
with_tree = sys.argv[2] == "tree"
rng = np.random.default_rng(0)
# one geometry of 100,000 members (quick to make), and a few more
field = PerilMap([MultiPointRGJ(rng.uniform(0.0, 100.0, (100_000, 2)))]
                 + [PointRGJ(p) for p in rng.uniform(0.0, 100.0, (50, 2))],
                 minimum_cell_size=100.0 if with_tree else None)
kw = {"max_depth": 0} if with_tree else {}
# every point against every member: minutes of work on two cores
many = rng.uniform(0.0, 100.0, (4_000_000, 2))
few, some = many[:5], rng.uniform(-10.0, 110.0, (500, 2))
before = [field.eval(few, **kw), field.eval(some, **kw), field.squared_dist(some, **kw)]
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    field.eval(many, **kw)
except KeyboardInterrupt:
    pass
else:
    sys.exit("the call was not interrupted")
after = [field.eval(few, **kw), field.eval(some, **kw), field.squared_dist(some, **kw)]
assert len(field) == 51
assert (field.quadtree is not None) == with_tree
assert all(a.tobytes() == b.tobytes() for a, b in zip(after, before))
print("interrupted, the field as it was")
"""


@pytest.mark.slow
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("route", ["direct", "tree"])
def test_ctrl_c_stops_a_long_call_and_leaves_the_field_as_it_was(route, threads):
    # a call that Ctrl-C does not stop runs past the timeout, which fails the test
    out = run_python(INTERRUPTED, str(threads), route, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "interrupted, the field as it was" in out.stdout


# ---- the number of threads -----------------------------------------------------


@pytest.mark.parametrize("n", [1, 3, 16, np.int64(2)])
def test_set_num_threads_sets_the_count(n):
    vorn.set_num_threads(n)
    assert vorn.get_num_threads() == n
    assert type(vorn.get_num_threads()) is int


@pytest.mark.parametrize(
    "bad, error",
    [
        (0, ValueError),
        (-3, ValueError),
        (2.0, TypeError),
        ("2", TypeError),
        (True, TypeError),
        (False, TypeError),
        (None, TypeError),
    ],
)
def test_set_num_threads_refuses_what_is_not_a_positive_integer(bad, error):
    vorn.set_num_threads(3)
    with pytest.raises(error):
        vorn.set_num_threads(bad)
    assert vorn.get_num_threads() == 3


REPORT_AT_IMPORT = """
import json, os, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import vorn
print(json.dumps({
    "threads": vorn.get_num_threads(),
    "default": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count(),
    "warnings": [[w.category.__name__, str(w.message)] for w in caught],
}))
"""


def import_report(value):
    env = {k: v for k, v in os.environ.items() if k != "VORN_NUM_THREADS"}
    if value is not None:
        env["VORN_NUM_THREADS"] = value
    out = run_python(REPORT_AT_IMPORT, env=env)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("value, threads", [(None, None), ("1", 1), ("3", 3), ("24", 24)])
def test_vorn_num_threads_is_read_at_import(value, threads):
    report = import_report(value)
    assert report["warnings"] == []
    assert report["threads"] == (report["default"] if threads is None else threads)


@pytest.mark.parametrize("value", ["abc", "0", "-3", "2.5"])
def test_a_bad_vorn_num_threads_warns_and_gives_the_default(value):
    report = import_report(value)
    assert report["threads"] == report["default"]
    assert len(report["warnings"]) == 1
    category, message = report["warnings"][0]
    assert category == "RuntimeWarning" and "VORN_NUM_THREADS" in message


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity here")
def test_the_default_is_the_number_of_cpus_the_process_may_use():
    out = run_python(
        """
        import os
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        os.environ.pop("VORN_NUM_THREADS", None)
        import vorn
        print(vorn.get_num_threads())
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1"]


def test_without_cpu_affinity_the_default_is_the_cpu_count():
    out = run_python(
        """
        import os
        if hasattr(os, "sched_getaffinity"):
            del os.sched_getaffinity
        os.cpu_count = lambda: 5
        os.environ.pop("VORN_NUM_THREADS", None)
        import vorn
        print(vorn.get_num_threads())
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["5"]
