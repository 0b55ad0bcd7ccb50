"""Calls every public entry point with hostile arguments.

Run as a script (by test_hostile.py, in a subprocess): for every case it
prints "BEGIN <n> <label>" before the call and "END <n> <outcome>" after it,
so that a crash of the interpreter names the case that caused it. A case
passes when the call returns or raises an Exception; the parent test also
rejects SystemError (a C-API misuse).

    python hostile_calls.py [--list] [first last]
"""

import copy
import gc
import os
import resource
import pickle
import random
import re
import sys
import warnings

import numpy as np

from vorn import io
from vorn.field.geometry import (
    GeometryCollectionRGJ,
    LineStringRGJ,
    MultiLineStringRGJ,
    MultiPointRGJ,
    MultiRGJGeometry,
    PointRGJ,
    RGJGeometry,
)
from vorn.field.kernels import segment_repulsion_vectors
from vorn.field.perilmap import PerilMap
from vorn.field.quadtree import QuadNode, QuadTree
from vorn.fn import interpolate_along_route


class Weird:
    """An object that misbehaves when asked for anything."""

    def __len__(self):
        raise RuntimeError("no len")

    def __iter__(self):
        raise RuntimeError("no iter")

    def __index__(self):
        raise RuntimeError("no index")

    def __float__(self):
        raise RuntimeError("no float")

    def __bool__(self):
        raise RuntimeError("no bool")

    def __array__(self, *a, **k):
        raise RuntimeError("no array")


def hostile_values():
    ragged = np.empty(2, dtype=object)
    ragged[0] = [1.0, 2.0]
    ragged[1] = [3.0]
    return [
        ("None", None), ("str", "abc"), ("bytes", b"ab"), ("float", 1.5), ("neg", -1),
        ("huge", 10**30), ("neghuge", -(10**30)), ("nan", float("nan")), ("inf", float("inf")),
        ("true", True), ("ellipsis", ...), ("empty list", []), ("[[]]", [[]]),
        ("empty (0,2)", np.zeros((0, 2))), ("(3,3)", np.zeros((3, 3))), ("(2,2,2)", np.zeros((2, 2, 2))),
        ("(2,)", np.array([1.0, 2.0])), ("(3,)", np.array([1.0, 2.0, 3.0])), ("0-d", np.array(4.0)),
        ("nan pts", np.array([[np.nan, 0.0], [1.0, 1.0]])), ("inf pts", np.array([[np.inf, 0.0]])),
        ("float32", np.ones((3, 2), np.float32)), ("int", np.ones((3, 2), int)),
        ("uint8", np.ones((3, 2), np.uint8)), ("bool", np.ones((3, 2), bool)),
        ("object", np.ones((3, 2), object)), ("object none", np.array([[None, 1]], dtype=object)),
        ("fortran", np.asfortranarray(np.arange(6.0).reshape(3, 2))),
        ("strided", np.arange(12.0).reshape(6, 2)[::2]), ("transposed", np.arange(6.0).reshape(2, 3).T),
        ("big-endian", np.ones((3, 2), ">f8")), ("complex", np.ones((3, 2), complex)),
        ("strings", np.array([["a", "b"]])), ("ragged", ragged), ("dict", {"a": 1}),
        ("set", {1, 2}), ("tuple", (1, 2)), ("list of lists", [[1, 2], [3, 4]]),
        ("int list", [0, 1, 99]), ("neg idx", [-1, -1000]), ("weird", Weird()),
        ("object()", object()), ("lambda", lambda *a: None), ("slice", slice(1, 2)),
        ("generator", (i for i in range(3))), ("field", PerilMap([PointRGJ([0, 0])])),
        ("geometry", PointRGJ([1, 1])), ("node", QuadNode((0, 0), 1.0)),
        ("big int array", np.array([2**62, -2**62])), ("feature", {"type": "Point", "coordinates": [0, 0]}),
    ]


# A smaller set for the less exposed slots (keywords after the first
# argument, attribute assignments).
SHORT = ["None", "str", "float", "neg", "huge", "nan", "empty list", "empty (0,2)", "nan pts",
         "float32", "fortran", "object", "weird", "generator", "(3,3)"]


def geometries():
    return [
        PointRGJ([1, 2], [[2, 0.3], [0.1, 0.5]]),
        MultiPointRGJ([[0, 0], [3, 1]]),
        LineStringRGJ([[0, 0], [2, 0], [2, 2]]),
        MultiLineStringRGJ([[(0, 0), (1, 0)], [(5, 5)], [(5, 6), (6, 6)]]),
        GeometryCollectionRGJ([{"type": "Point", "coordinates": [4, 4]},
                               {"type": "LineString", "coordinates": [[5, 5], [6, 7]]}]),
        RGJGeometry([2, 2]),
        MultiRGJGeometry([[1, 1], [2, 3]]),
    ]


def targets():
    """(name, factory) of the objects whose methods are attacked."""
    out = [("field", lambda: PerilMap(geometries())),
           ("field+tree", lambda: PerilMap(geometries(), minimum_cell_size=1.0)),
           ("empty field", lambda: PerilMap()),
           ("empty field+tree", lambda: PerilMap([], minimum_cell_size=1.0))]
    for k in range(len(geometries())):
        out.append((type(geometries()[k]).__name__, lambda k=k: geometries()[k]))
    out.append(("tree", lambda: PerilMap(geometries(), minimum_cell_size=1.0).quadtree))
    out.append(("node", lambda: PerilMap(geometries(), minimum_cell_size=1.0).quadtree.root))
    return out


def parameters(fn):
    """Parameter names of a bound native method, from its signature line."""
    doc = getattr(fn, "__doc__", None) or ""
    m = re.match(r"\w+\((.*?)\)\s*->", doc.split("\n", 1)[0])
    if not m:
        return []
    # split at the commas between parameters, not those inside annotations
    parts, depth, start = [], 0, 0
    text = m.group(1)
    for i, ch in enumerate(text):
        depth += ch in "[(" and 1 or (ch in "])" and -1 or 0)
        if ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    names = []
    for part in parts:
        name = part.strip().split(":")[0].split("=")[0].strip().lstrip("*")
        if name and name not in ("self", "/", "kwargs", "args"):
            names.append(name)
    return names


SKIP = {"__init__", "__new__", "__init_subclass__", "__subclasshook__", "__class__",
        "__delattr__", "__getattribute__", "__setattr__", "__dir__", "__format__",
        "__reduce_ex__", "__sizeof__", "__getstate__", "__eq__", "__ne__", "__lt__",
        "__le__", "__gt__", "__ge__", "__hash__", "__str__", "__repr__"}


def method_cases():
    cases = []
    pts = np.array([[0.5, 0.5], [3.0, 2.0]])
    for tname, make in targets():
        obj = make()
        for name in sorted(dir(obj)):
            if name in SKIP or (name.startswith("__") and name not in (
                    "__getitem__", "__call__", "__setstate__", "__reduce__", "__len__",
                    "__iter__", "__next__", "__calculate_center_point__")):
                continue
            attr = getattr(type(obj), name, None)
            if isinstance(attr, property):
                continue
            if not callable(getattr(obj, name, None)):
                continue
            params = parameters(getattr(obj, name))
            slots = params or ["<positional>"]
            for k, param in enumerate(slots):
                for vname in [v for v, _ in hostile_values() if k == 0 or v in SHORT]:
                    def call(make=make, name=name, k=k, param=param, vname=vname, params=params):
                        o = make()
                        value = dict(hostile_values())[vname]
                        method = getattr(o, name)
                        if not params:
                            return method(value)
                        if k == 0:
                            return method(value)
                        first = pts if params[0] in ("points", "x", "route") else (
                            np.array([1.0, 1.0]) if params[0] == "point" else 0)
                        return method(first, **{param: value})
                    cases.append((f"{tname}.{name}({param}={vname})", call))
            cases.append((f"{tname}.{name}()", lambda make=make, name=name: getattr(make(), name)()))
    return cases


def attribute_cases():
    """Assign hostile values to every attribute, then use the object."""
    cases = []
    pts = np.array([[0.5, 0.5], [3.0, 2.0]])

    def use(o, field=None):
        target = field if field is not None else o
        for fn in ("eval", "squared_dist", "gradient", "repulsion_vector", "contact_point",
                   "repulsion_vectors", "find_bbox", "toRGeoJSON", "reload_bbox"):
            if hasattr(target, fn):
                try:
                    arg = () if fn in ("toRGeoJSON", "get_center_point", "reload_bbox", "__reduce__") else (
                        (pts[0],) if fn in ("find_bbox", "in_bbox") else (pts,))
                    getattr(target, fn)(*arg)
                except Exception:
                    pass
        try:
            pickle.loads(pickle.dumps(target))
        except Exception:
            pass

    for tname, make in targets():
        obj = make()
        for name in sorted(dir(type(obj))):
            if not isinstance(getattr(type(obj), name, None), property) or name.startswith("__"):
                continue
            for vname in SHORT:
                def call(make=make, name=name, vname=vname, tname=tname):
                    o = make()
                    field = None
                    if tname in ("tree", "node"):
                        field = PerilMap(geometries(), minimum_cell_size=1.0)
                        o = field.quadtree if tname == "tree" else field.quadtree.root
                    elif not tname.startswith(("field", "empty")):
                        field = PerilMap([o], minimum_cell_size=1.0)
                    try:
                        setattr(o, name, dict(hostile_values())[vname])
                    except Exception:
                        pass
                    try:
                        delattr(o, name)
                    except Exception:
                        pass
                    use(o, field)
                    if field is not None:
                        use(field)
                cases.append((f"{tname}.{name} = {vname}", call))
    return cases


def function_cases():
    cases = []
    good = dict(x=np.zeros((3, 2)), p1=np.array([[0.0, 0.0], [1.0, 0.0]]),
                v=np.array([[1.0, 0.0], [0.0, 1.0]]), v_dot_v=np.ones(2), metric=np.eye(2))
    for slot in good:
        for vname in [v for v, _ in hostile_values() if slot == "x" or v in SHORT]:
            cases.append((f"segment_repulsion_vectors({slot}={vname})",
                          lambda slot=slot, vname=vname: segment_repulsion_vectors(
                              **(good | {slot: dict(hostile_values())[vname]}))))
    for slot in ("route", "step", "n", "return_step_n"):
        for vname, _ in hostile_values():
            def call(slot=slot, vname=vname):
                args = dict(route=[[0, 0], [1, 1]], step=0.1, n=0, return_step_n=True)
                args[slot] = dict(hostile_values())[vname]
                return interpolate_along_route(**args)
            cases.append((f"interpolate_along_route({slot}={vname})", call))
    constructors = [("PointRGJ", PointRGJ), ("MultiPointRGJ", MultiPointRGJ),
                    ("LineStringRGJ", LineStringRGJ), ("MultiLineStringRGJ", MultiLineStringRGJ),
                    ("GeometryCollectionRGJ", GeometryCollectionRGJ), ("RGJGeometry", RGJGeometry),
                    ("PerilMap", PerilMap), ("QuadTree", QuadTree), ("QuadNode", QuadNode)]
    for cname, cls in constructors:
        for vname, _ in hostile_values():
            cases.append((f"{cname}({vname})", lambda cls=cls, vname=vname: cls(dict(hostile_values())[vname])))
            cases.append((f"{cname}(ok, repulsion={vname})",
                          lambda cls=cls, vname=vname: cls([[0, 0], [1, 1]] if cls not in (PointRGJ, RGJGeometry) else [0, 0],
                                                            repulsion=dict(hostile_values())[vname])))
    for kw in ("center_point", "size", "properties", "extra_info", "minimum_cell_size",
               "maximum_cell_size", "risk_epsilon", "conservative_tol", "conservative"):
        for vname in SHORT:
            cases.append((f"PerilMap(geoms, {kw}={vname})",
                          lambda kw=kw, vname=vname: PerilMap(geometries(), **{kw: dict(hostile_values())[vname]}).eval([[1, 1]])))
    for vname, _ in hostile_values():
        cases.append((f"io.read({vname})", lambda vname=vname: io.read(dict(hostile_values())[vname])))
    cases.append(("uninitialised field", lambda: len(PerilMap.__new__(PerilMap))))
    cases.append(("uninitialised point", lambda: PointRGJ.__new__(PointRGJ).eval([0, 0])))
    cases.append(("uninitialised tree", lambda: QuadTree.__new__(QuadTree).find_quad([[0, 0]])))
    cases.append(("init twice", lambda: PointRGJ([0, 0]).__init__([1, 1])))
    return cases


def use_restored(obj):
    pts = np.array([[1.0, 1.0], [4.0, 4.0]])
    for fn, args in (("eval", (pts,)), ("squared_dist", (pts,)), ("gradient", (pts,)),
                     ("repulsion_vectors", (pts,)), ("find_bbox", (pts[0],)),
                     ("toRGeoJSON", ()), ("addRGJ", (PointRGJ([2, 2]),)), ("delRGJ", (0,)),
                     ("__reduce__", ()), ("contact_point", (pts,)), ("find_quad", (pts,)),
                     ("search_leaves", (getattr(obj, "root", None),))):
        if hasattr(obj, fn):
            try:
                getattr(obj, fn)(*args)
            except Exception:
                pass
    copy.deepcopy(obj)


def state_cases():
    """Every element of every type's pickled state replaced by hostile values."""
    field = PerilMap(geometries(), minimum_cell_size=1.0)
    objects = [field, field.quadtree, field.quadtree.root] + geometries()
    cases = []
    for obj in objects:
        fn, args, state = obj.__reduce__()
        for k in range(len(state)):
            for vname in SHORT:
                def call(fn=fn, args=args, state=state, k=k, vname=vname):
                    bad = list(copy.deepcopy(state))
                    bad[k] = dict(hostile_values())[vname]
                    restored = fn(*args)
                    try:
                        restored.__setstate__(tuple(bad))
                    except Exception:
                        pass
                    use_restored(restored)
                cases.append((f"{type(obj).__name__} state[{k}] = {vname}", call))
    return cases


def tampered_pickle_cases(count=200):
    """Random byte changes in pickled fields (with a quadtree) and geometries."""
    field = PerilMap(geometries(), minimum_cell_size=1.0, extra_info={"k": [1, 2]})
    field.addRGJ(PointRGJ([7, 7]))
    blobs = [pickle.dumps(field, protocol=p) for p in (2, 5)] + [pickle.dumps(g) for g in geometries()]
    rng = random.Random(1234)
    cases = []
    for i in range(count):
        blob = bytearray(rng.choice(blobs))
        for _ in range(rng.randint(1, 4)):
            pos = rng.randrange(len(blob))
            blob[pos] = rng.randrange(256)

        def call(blob=bytes(blob)):
            try:
                obj = pickle.loads(blob)
            except Exception:
                return
            use_restored(obj)
        cases.append((f"tampered pickle {i}", call))
    return cases


def reentrant_cases():
    """A geometry whose Python methods edit the field in the middle of a query."""
    edits = {
        "drop tree": lambda f: setattr(f, "quadtree", None),
        "rebuild tree": lambda f: f.enable_quadtree(),
        "shrink list": lambda f: f.rgjs.__setitem__(slice(None), f.rgjs[:1]),
        "empty list": lambda f: f.rgjs.clear(),
        "replace list": lambda f: setattr(f, "rgjs", [PointRGJ([9, 9])]),
        "add": lambda f: f.addRGJ(PointRGJ([1, 1])),
        "remove": lambda f: f.delRGJ(0),
        "cut children": lambda f: setattr(f.quadtree.root, "children", [None] * 4) if f.quadtree else None,
    }
    queries = {
        "eval": lambda f, x: f.eval(x, max_depth=6),
        "squared_dist": lambda f, x: f.squared_dist(x, return_reference=True, max_depth=6),
        "squared_dist_list": lambda f, x: f.squared_dist_list(x, max_depth=6),
        "gradient": lambda f, x: f.gradient(x, max_depth=6),
        "repulsion_vectors": lambda f, x: f.repulsion_vectors(x, return_reference=True, max_depth=6),
        "contact_points": lambda f, x: f.contact_points(x, max_depth=6),
        "eval direct": lambda f, x: f.eval(x, filted_idx=list(range(len(f)))),
        "find_bbox": lambda f, x: f.find_bbox(x[0]),
        "delRGJ": lambda f, x: f.delRGJ([0, 1]),
        "route": lambda f, x: f.estimate_route_area(x[:2], step=0.5),
    }
    cases = []
    for ename, edit in edits.items():
        for qname, query in queries.items():
            def call(edit=edit, query=query):
                state = {"calls": 0}

                class Meddler(PointRGJ):
                    def squared_dist(self, x, scaled=True, inverted=True):
                        state["calls"] += 1
                        if state["calls"] == 1:
                            edit(field)
                            gc.collect()
                        return super().squared_dist(x, scaled, inverted)

                    def eval(self, x):
                        return np.exp(-self.squared_dist(x))

                    def repulsion_vector(self, x, min_dist_select=True, **kw):
                        self.squared_dist(x)
                        return super().repulsion_vector(x)

                    def contact_point(self, x, min_dist_select=True):
                        self.squared_dist(x)
                        return super().contact_point(x, min_dist_select)

                    @property
                    def bbox(self):
                        self.squared_dist([[0.0, 0.0]])
                        return np.array([[2.0, 2.0], [2.0, 2.0]])

                rng = np.random.default_rng(0)
                geoms = [PointRGJ(c) for c in rng.uniform(0, 20, size=(12, 2))]
                field = PerilMap(geoms + [Meddler([2.0, 2.0])], minimum_cell_size=...)
                x = rng.uniform(0, 20, size=(200, 2))
                query(field, x)
            cases.append((f"{qname} while a geometry does: {ename}", call))
    return cases


def all_cases():
    return (method_cases() + attribute_cases() + function_cases() + state_cases()
            + reentrant_cases() + tampered_pickle_cases())


def main(argv):
    cases = all_cases()
    if argv[:1] == ["--list"]:
        print(len(cases))
        return 0
    first, last = (int(argv[0]), int(argv[1])) if len(argv) == 2 else (0, len(cases))
    sys.setrecursionlimit(5000)
    if not os.environ.get("VORN_SANITIZED"):
        # a tampered pickle may ask NumPy for an enormous array: let that be
        # a quick MemoryError (the sanitizer runtime needs its own address
        # space, so no limit there)
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
    out = sys.stdout
    for n in range(first, min(last, len(cases))):
        label, call = cases[n]
        out.write(f"BEGIN {n} {label}\n")
        out.flush()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                call()
                outcome = "ok"
            except Exception as e:  # any Python exception is a pass
                outcome = type(e).__name__
        out.write(f"END {n} {outcome}\n")
        out.flush()
        if n % 200 == 0:
            gc.collect()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
