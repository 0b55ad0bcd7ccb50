"""The field's documentation surface: repr, docstrings, the typed stub."""

import ast
import gc
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vorn.field.perilmap import PerilMap

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "vorn" / "field" / "perilmap.pyi"

POINT = {"type": "Point", "coordinates": [0.0, 0.0]}
LINE = {"type": "LineString", "coordinates": [[1.0, 1.0], [3.0, 2.0]]}
COLLECTION = {"type": "GeometryCollection",
              "geometries": [{"type": "Point", "coordinates": [4.0, 4.0]}]}


# ---- repr ----------------------------------------------------------------------------


def deepest(node, depth=0):
    kids = [c for c in node.children if c is not None]
    return max([depth] + [deepest(c, depth + 1) for c in kids])


def bare():
    return PerilMap.__new__(PerilMap)


def tampered(**attrs):
    field = PerilMap([POINT, LINE])
    for name, value in attrs.items():
        setattr(field, name, value)
    return field


class Named(PerilMap):
    pass


REPRS = [
    ("empty", PerilMap, "PerilMap(0 geometries; no extent; no quadtree)"),
    ("one", lambda: PerilMap([POINT], size=2.0),
     "PerilMap(1 geometry: 1 Point; extent [-1, 1] x [-1, 1]; no quadtree)"),
    ("mixed", lambda: PerilMap([POINT, LINE, POINT, COLLECTION]),
     "PerilMap(4 geometries: 2 Point, 1 LineString, 1 GeometryCollection; "
     "extent [0, 4] x [0, 4]; no quadtree)"),
    ("bare", bare, "PerilMap(not initialised)"),
    ("rgjs None", lambda: tampered(rgjs=None), "PerilMap(not initialised)"),
    ("size None", lambda: tampered(size=None),
     "PerilMap(2 geometries: 1 Point, 1 LineString; no extent; no quadtree)"),
    ("centre text", lambda: tampered(center_point="middle"),
     "PerilMap(2 geometries: 1 Point, 1 LineString; extent unknown; no quadtree)"),
    ("size of three", lambda: tampered(size=[1.0, 2.0, 3.0]),
     "PerilMap(2 geometries: 1 Point, 1 LineString; extent unknown; no quadtree)"),
    ("foreign tree", lambda: tampered(quadtree=object()),
     "PerilMap(2 geometries: 1 Point, 1 LineString; extent [0, 3] x [-0.5, 2.5]; "
     "quadtree object)"),
    ("subclass", lambda: Named([POINT], size=2.0),
     "Named(1 geometry: 1 Point; extent [-1, 1] x [-1, 1]; no quadtree)"),
]


@pytest.mark.parametrize("make, expected", [r[1:] for r in REPRS], ids=[r[0] for r in REPRS])
def test_repr(make, expected):
    assert repr(make()) == expected


def test_repr_gives_the_depth_of_the_deepest_quadtree_node():
    field = PerilMap([POINT, LINE, COLLECTION], minimum_cell_size=...)
    text = repr(field)
    assert text.startswith("PerilMap(3 geometries: 1 Point, 1 LineString, 1 GeometryCollection;")
    assert text.endswith(f"; quadtree depth {deepest(field.quadtree.root)})")
    field.disable_quadtree()
    assert repr(field).endswith("; no quadtree)")


# ---- docstrings ------------------------------------------------------------------------

# entries of PerilMap.__dict__ that are not the field's own documented API
NOT_DOCUMENTED = {"__new__", "__doc__", "__module__", "__dict__", "__weakref__",
                  "__nb_signature__"}


def members():
    for name, value in vars(PerilMap).items():
        if name in NOT_DOCUMENTED or not (callable(value) or isinstance(value, property)):
            continue
        yield name, value


def parameter_names(signature):
    """Names of the parameters of a signature line, without self."""
    head = signature[signature.index("(") + 1:signature.rindex(") ->")]
    names, depth, part = [], 0, ""
    for ch in head + ",":
        if ch == "," and depth == 0:
            name = part.split(":")[0].split("=")[0].strip()
            if name not in ("self", "/", "*", ""):
                names.append(name)
            part = ""
            continue
        depth += (ch in "([{") - (ch in ")]}")
        part += ch
    return names


def parameters_section(doc):
    m = re.search(r"\nParameters\n-+\n(.*?)(?:\n\n[A-Z]\w+\n-+\n|\Z)", doc, re.S)
    return m.group(1) if m else ""


@pytest.mark.parametrize("name, member", list(members()), ids=[n for n, _ in members()])
def test_every_member_is_documented(name, member):
    doc = member.__doc__ or ""
    if isinstance(member, property):
        assert doc.strip(), f"{name} has no docstring"
        return
    sig, text = member.__nb_signature__[0][0], member.__nb_signature__[0][1] or ""
    assert text.strip(), f"{name} has no docstring"
    assert name == "__init__" or "\nReturns\n-------\n" in text
    documented = parameters_section(text)
    for param in parameter_names(sig):
        entry = re.compile(rf"^(\w+, )*{re.escape(param)}(, \w+)* :|^{re.escape(param)}$",
                           re.M)
        assert entry.search(documented), f"{name}: parameter {param} is not documented"


@pytest.mark.parametrize("name, first_line", [
    ("enable_quadtree", "Build (or rebuild) the quadtree for this field."),
    ("__geo_interface__", "Standard geospatial interchange protocol (shapely/geopandas/fiona)."),
])
def test_fixed_wording_opens_the_docstring(name, first_line):
    member = vars(PerilMap)[name]
    doc = member.__doc__ if isinstance(member, property) else member.__nb_signature__[0][1]
    assert doc.splitlines()[0] == first_line


def test_class_docstring_keeps_its_introduction_and_documents_the_constructor():
    doc = PerilMap.__doc__
    assert doc.startswith("PerilMap: a collection of RGJ geometries with optional automatic quad\n"
                          "decomposition.\n")
    section = parameters_section(doc)
    for param in parameter_names(PerilMap.__init__.__nb_signature__[0][0]):
        assert re.search(rf"^{param} :", section, re.M), param


def test_scale_transform_none_leaves_the_risk_as_it_is():
    field = PerilMap([POINT, LINE])
    route = [[-1.0, 0.0], [3.0, 2.0]]
    for method in (field.estimate_route_area, field.estimate_route_highest_risk):
        assert method(route) == method(route, scale_transform=None) \
            == method(route, scale_transform=lambda r: r)
    assert "nb_func object" not in PerilMap.estimate_route_area.__doc__
    # the default is the module's identity function, shown by its name
    for method in (PerilMap.estimate_route_area, PerilMap.estimate_route_highest_risk):
        assert "scale_transform: " in method.__doc__ and "= _identity" in method.__doc__


# ---- the stub -----------------------------------------------------------------------------


def test_stub_is_valid_python_and_up_to_date():
    text = STUB.read_text()
    ast.parse(text)
    found = importlib.util.spec_from_file_location("vorn_stubs", ROOT / "tools" / "stubs.py")
    stubs = importlib.util.module_from_spec(found)
    found.loader.exec_module(stubs)
    assert stubs.generate("vorn.field.perilmap") == text, "run: python tools/stubs.py"


GOOD = """\
import numpy as np
import numpy.typing as npt
from vorn.field.geometry.base import RGJGeometry
from vorn.field.perilmap import PerilMap

field = PerilMap([{"type": "Point", "coordinates": [0.0, 0.0]}], minimum_cell_size=...)
risk: npt.NDArray[np.float64] = field.eval([[0.0, 0.0]], max_depth=None)
dist, refs = field.squared_dist([[0.0, 1.0]], return_reference=True)
rows: npt.NDArray[np.float64] = field.repulsion_vectors([[1.0, 0.0]])
points, owners = field.contact_points([[1.0, 0.0]], None, True, True)
owner: npt.NDArray[np.intp] = owners
image, extent = field.to_image(20)
plain: npt.NDArray[np.float64] = field.to_image(20, return_extent=False)
first: RGJGeometry = field[0]
area = field.estimate_route_area([[0.0, 0.0], [1.0, 1.0]], scale_transform=np.sqrt)
popped = field.delRGJ([0], pop_field=True)
"""

BAD = """\
from vorn.field.perilmap import PerilMap
x: str = PerilMap().eval([[0, 0]])
"""


def test_mypy_strict_accepts_correct_use_and_reports_a_wrong_type(tmp_path):
    api = pytest.importorskip("mypy.api")
    results = {}
    # mypy raises the collector's thresholds for its own run and leaves them
    # so; the tests after this one expect the usual ones
    thresholds = gc.get_threshold()
    try:
        for name, source in (("good", GOOD), ("bad", BAD)):
            path = tmp_path / f"{name}.py"
            path.write_text(source)
            results[name] = api.run(["--strict", "--no-incremental", "--cache-dir",
                                     str(tmp_path / "cache"), str(path)])
    finally:
        gc.set_threshold(*thresholds)
    out, err, status = results["good"]
    assert status == 0, out + err
    out, _, status = results["bad"]
    assert status == 1 and "bad.py:2: error: Incompatible types in assignment" in out


def test_help_reaches_the_field_from_the_package():
    # `import vorn; help(vorn.field.perilmap.PerilMap.eval)` works without
    # importing the submodules first
    code = ("import pydoc, vorn; "
            "print(pydoc.render_doc(vorn.field.perilmap.PerilMap.eval, renderer=pydoc.plaintext))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    for name in ("points", "filted_idx", "max_depth"):
        assert name in out
