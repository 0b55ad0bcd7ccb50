"""repr, docstrings, signatures and stubs of the geometry types, the quadtree,
vorn.fn and vorn.field.kernels."""

import ast
import importlib
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import vorn.field.kernels
import vorn.fn
from vorn.field.geometry.base import MultiRGJGeometry, RGJGeometry
from vorn.field.geometry.collection import GeometryCollectionRGJ
from vorn.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ
from vorn.field.geometry.point import MultiPointRGJ, PointRGJ
from vorn.field.perilmap import PerilMap
from vorn.field.quadtree import QuadNode, QuadTree

GEOMETRY_TYPES = [RGJGeometry, MultiRGJGeometry, PointRGJ, MultiPointRGJ, LineStringRGJ,
                  MultiLineStringRGJ, GeometryCollectionRGJ]
DOCUMENTED = GEOMETRY_TYPES + [QuadTree, QuadNode]
FUNCTIONS = [vorn.fn.interpolate_along_route, vorn.field.kernels.segment_repulsion_vectors]
STUB_MODULES = ["vorn.fn", "vorn.field.kernels", "vorn.field.quadtree",
                "vorn.field.geometry.base", "vorn.field.geometry.point",
                "vorn.field.geometry.linestring", "vorn.field.geometry.collection"]

R2 = [[2, 0.3], [0.1, 0.5]]


@pytest.mark.parametrize("make, expected", [
    (lambda: PointRGJ([1, 2]), "PointRGJ((1.0, 2.0), repulsion=[[1, 0], [0, 1]])"),
    (lambda: MultiPointRGJ([[0, 0], [1, 1], [2, 2]], R2),
     "MultiPointRGJ(3 points, repulsion=[[2, 0.3], [0.1, 0.5]])"),
    (lambda: LineStringRGJ([[0, 0], [1, 1], [2, 0], [3, 3], [4, 4]], R2),
     "LineStringRGJ(5 vertices, 4 segments, repulsion=[[2, 0.3], [0.1, 0.5]])"),
    (lambda: LineStringRGJ([[5, 5]]), "LineStringRGJ(1 vertex, 0 segments, repulsion=[[1, 0], [0, 1]])"),
    (lambda: MultiLineStringRGJ([[[0, 0], [1, 1], [2, 2]], [[5, 5]]]),
     "MultiLineStringRGJ(2 polylines, 4 vertices, 2 segments, repulsion=[[1, 0], [0, 1]])"),
    (lambda: GeometryCollectionRGJ([PointRGJ([0, 0]), LineStringRGJ([[0, 0], [1, 1]]),
                                    MultiPointRGJ([[1, 1]])]),
     "GeometryCollectionRGJ(3 members: Point, LineString, MultiPoint)"),
] + [(lambda T=T: T.__new__(T), f"{T.__name__}(not initialised)") for T in GEOMETRY_TYPES] + [
    (lambda: QuadNode.__new__(QuadNode), "QuadNode(not initialised)"),
    (lambda: QuadTree.__new__(QuadTree), "QuadTree(not initialised)"),
    (lambda: QuadNode([1, 2], 3.0, 2), "QuadNode(center=(1.0, 2.0), size=3.0, depth=2, leaf, 0 geometries)"),
    (lambda: QuadTree(PerilMap([PointRGJ([0, 0]), PointRGJ([2, 0])]), build_tree=False),
     "QuadTree(center=(1.0, 0.0), side=2.0, depth=0, 1 leaf, 2 geometries)"),
])
def test_repr(make, expected):
    assert repr(make()) == expected


def test_repr_of_a_built_tree_and_of_a_subclass():
    tree = QuadTree(PerilMap([PointRGJ([0, 0]), LineStringRGJ([[1, 1], [2, 3]])]),
                    minimum_length_limit=0.5)
    text = repr(tree)
    assert re.fullmatch(r"QuadTree\(center=\(1\.0, 1\.5\), side=3\.0, depth=[1-9]\d*, "
                        r"\d+ leaves, 2 geometries\)", text), text
    assert f"{len(tree.leaves)} leaves" in text
    assert repr(tree.root).startswith("QuadNode(center=(1.0, 1.5), size=3.0, depth=0, 2 geometries")

    class Buoy(PointRGJ):
        pass

    assert repr(Buoy([3, 4])) == "Buoy((3.0, 4.0), repulsion=[[1, 0], [0, 1]])"


@pytest.mark.parametrize("tamper", [
    lambda g: setattr(g, "coordinates", "not numbers"),
    lambda g: setattr(g, "repulsion", object()),
    lambda g: setattr(g, "coordinates", g),
    lambda g: delattr(g, "coordinates"),
    lambda g: setattr(g, "lines_n", -3),
])
def test_repr_never_raises_on_tampered_fields(tamper):
    g = LineStringRGJ([[0, 0], [1, 1]])
    tamper(g)
    assert repr(g).startswith("LineStringRGJ(")


def _signatures(fn):
    """Parameter names of every overload, from the signature the binding declares."""
    for sig, _doc, _defaults in fn.__nb_signature__:
        tree = ast.parse(sig + ": ...")
        args = tree.body[0].args
        names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
        if args.vararg:
            names.append(args.vararg.arg)
        if args.kwarg:
            names.append(args.kwarg.arg)
        yield [n for n in names if n != "self"]


def _public_callables():
    for cls in DOCUMENTED:
        for name, value in vars(cls).items():
            if (not name.startswith("_") or name == "__init__") and hasattr(value, "__nb_signature__"):
                yield f"{cls.__name__}.{name}", value
    for fn in FUNCTIONS:
        yield fn.__name__, fn


@pytest.mark.parametrize("name, fn", list(_public_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_docstring_documents_every_parameter(name, fn):
    doc = fn.__nb_signature__[0][1]
    assert doc and doc.strip(), name
    for params in _signatures(fn):
        for p in params:
            entry = "**kwargs" if p == "kwargs" else p
            assert re.search(rf"^{re.escape(entry)}\b", doc, re.M), (name, p)


@pytest.mark.parametrize("cls", DOCUMENTED)
def test_classes_and_properties_are_documented(cls):
    assert cls.__doc__ and cls.__doc__.strip()
    for name, value in vars(cls).items():
        if isinstance(value, property) and not name.startswith("_"):
            assert value.__doc__ and value.__doc__.strip(), f"{cls.__name__}.{name}"


def test_point_module_docstring_keeps_its_first_line():
    doc = importlib.import_module("vorn.field.geometry.point").__doc__
    assert doc.startswith("PointRGJ / MultiPointRGJ.\n\n")


@pytest.mark.parametrize("module", STUB_MODULES)
def test_stub_is_installed_and_parses(module):
    path = Path(importlib.import_module(module).__file__).parent / (module.rsplit(".", 1)[1] + ".pyi")
    assert path.exists(), path
    ast.parse(path.read_text())


def test_flags_keep_accepting_truthy_values():
    c = GeometryCollectionRGJ([PointRGJ([0, 0]), PointRGJ([4, 0])])
    d, ref = c.squared_dist([[3, 0]], 1, np.True_, 1)
    assert ref.tolist() == [1] and d.tolist() == [1.0]
    samples, step, count = vorn.fn.interpolate_along_route([[0, 0], [1, 0]], 0.5, 0, np.True_)
    assert (step, count) == (0.5, 3)


def test_stubs_type_check_with_mypy(tmp_path):
    pytest.importorskip("mypy")
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        import numpy as np
        import numpy.typing as npt
        from vorn.field.geometry.collection import GeometryCollectionRGJ
        from vorn.field.geometry.linestring import LineStringRGJ
        from vorn.field.geometry.point import PointRGJ
        from vorn.field.quadtree import QuadNode, QuadTree
        from vorn.field.perilmap import PerilMap
        from vorn.fn import interpolate_along_route

        p = PointRGJ([0, 0], repulsion=[[2, 0], [0, 1]])
        line = LineStringRGJ([[0, 0], [1, 1]])
        risk: npt.NDArray[np.float64] = p.eval([[0.5, 0.5]]) + line.eval([[0.5, 0.5]])
        c = GeometryCollectionRGJ([p, line])
        d, ref = c.squared_dist([[1, 1]], return_reference=True)
        idx: npt.NDArray[np.int64] = ref
        only: npt.NDArray[np.float64] = c.squared_dist([[1, 1]])
        samples, step, n = interpolate_along_route([[0, 0], [1, 0]], 0.1, return_step_n=True)
        total: float = step * n
        tree = QuadTree(PerilMap([p, line]), minimum_length_limit=...)
        nodes: list[QuadNode] = tree.find_quad([[0, 0]], max_depth=3)
        side: float = nodes[0].size
        text: str = repr(tree)
        """))
    bad = tmp_path / "bad.py"
    bad.write_text("from vorn.field.geometry.point import PointRGJ\n"
                   "x: str = PointRGJ([0, 0]).eval([[0, 0]])\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                          "--cache-dir", str(tmp_path / "cache"), "good.py", "bad.py"],
                         cwd=tmp_path, capture_output=True, text=True)
    lines = [ln for ln in run.stdout.splitlines() if ": error:" in ln]
    assert [ln for ln in lines if ln.startswith("good.py")] == [], run.stdout
    assert any(ln.startswith("bad.py:2:") and "assignment" in ln for ln in lines), run.stdout
