import json
import os
import re
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

from vorn import cli, data, io
from vorn.field.perilmap import PerilMap

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run_vorn(cwd, *args, command=None):
    argv = list(command or [sys.executable, "-m", "vorn"]) + [str(a) for a in args]
    return subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=120)


def png_size(path):
    """(width, height) from the IHDR chunk of a PNG file, checking the header on the way."""
    with open(path, "rb") as fh:
        head = fh.read(33)
    assert head[:8] == PNG_SIGNATURE, f"{path} is not a PNG"
    length, kind = struct.unpack(">I4s", head[8:16])
    assert (length, kind) == (13, b"IHDR")
    width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
    assert depth in (1, 2, 4, 8, 16) and colour in (0, 2, 3, 4, 6)
    return width, height


def assert_one_line_error(proc_or_err, *fragments, returncode=None):
    """A non-zero exit with one "vorn: error: ..." line on stderr and no traceback."""
    if isinstance(proc_or_err, subprocess.CompletedProcess):
        assert proc_or_err.returncode != 0
        err = proc_or_err.stderr
    else:
        err = proc_or_err
    assert "Traceback" not in err
    lines = err.strip("\n").split("\n")
    assert len(lines) == 1 and lines[0].startswith("vorn: error: "), err
    for fragment in fragments:
        assert fragment in lines[0], err


def report_values(stdout):
    values = dict(re.findall(r"^(integrated risk|highest risk): (\S+)$", stdout, re.M))
    return float(values["integrated risk"]), float(values["highest risk"])


def sampled_route_risk(field, route, n=20000):
    """Integral of the risk over the route length and its maximum, by the midpoint rule."""
    route = np.asarray(route, dtype=float)
    if len(route) == 1:
        return 0.0, float(field.eval(route)[0])
    total, highest = 0.0, 0.0
    for a, b in zip(route[:-1], route[1:]):
        length = float(np.hypot(*(b - a)))
        t = (np.arange(n) + 0.5) / n
        risk = field.eval(a + t[:, None] * (b - a))
        total += risk.mean() * length
        highest = max(highest, float(risk.max()))
    return total, highest


@pytest.fixture
def harbour(tmp_path):
    shutil.copy(data.path("harbour.json"), tmp_path / "harbour.json")
    return tmp_path / "harbour.json"


@pytest.fixture
def small_field(tmp_path):
    """A small field written by io.write: a buoy, a quay and a shoal."""
    field = PerilMap(
        [{"type": "Feature", "properties": {"name": "buoy"},
          "geometry": {"type": "Point", "coordinates": [2, 3], "repulsion": [[2, 0.5], [0.5, 1]]}},
         {"type": "Feature", "properties": {"name": "quay"},
          "geometry": {"type": "LineString", "coordinates": [[0, 0], [10, 0]], "repulsion": [[1, 0], [0, 1]]}},
         {"type": "Feature", "properties": {},
          "geometry": {"type": "MultiPoint", "coordinates": [[6, 6], [7, 8]], "repulsion": [[3, 0], [0, 3]]}}],
        extra_info={"source": "survey", "year": 2024})
    io.write(field, tmp_path / "small.json")
    return tmp_path / "small.json"


# ---- render -------------------------------------------------------------------------


@pytest.mark.parametrize("resolution, margin", [(60, None), (45, 12.5)])
def test_render_writes_a_png_of_the_figure_size(tmp_path, harbour, resolution, margin):
    args = ["render", "harbour.json", "-o", "risk.png", "--resolution", resolution]
    if margin is not None:
        args += ["--margin", margin]
    proc = run_vorn(tmp_path, *args)
    assert proc.returncode == 0, proc.stderr
    field = io.read(harbour)
    expected = cli.figure_pixels(field, resolution,
                                 0.05 * float(np.max(field.size)) if margin is None else margin)
    assert png_size(tmp_path / "risk.png") == expected
    assert proc.stdout.strip() == f"wrote risk.png ({expected[0]} x {expected[1]} pixels)"
    assert proc.stderr == ""


@pytest.mark.parametrize("box", [(0, 0, 100, 45), (-5, 0, 5, 100), (0, 0, 1000, 1)],
                         ids=["wide", "tall", "flat"])
def test_render_size_follows_the_field_shape(tmp_path, box):
    pytest.importorskip("matplotlib")
    field = PerilMap([{"type": "Point", "coordinates": box[:2]},
                      {"type": "LineString", "coordinates": [box[:2], box[2:]]}])
    field.set_bbox(*box)
    default_margin = 0.05 * float(np.max(field.size))
    for margin in (None, 3.0):
        out = tmp_path / f"risk-{margin}.png"
        returned = cli.render(field, out, resolution=60, margin=margin)
        expected = cli.figure_pixels(field, 60, default_margin if margin is None else margin)
        assert returned == expected
        assert png_size(out) == expected
    # the figure keeps the raster's proportions (within the height limits)
    width, height = cli.figure_pixels(field, 60, 0.0)
    rows = field.to_image(60, margin=0.0)[0].shape[0]
    assert height == round(np.clip(width * rows / 60, 200, 1600))


# ---- route --------------------------------------------------------------------------

ROUTE = [[1.0, 5.0], [4.0, 2.0], [8.5, 4.0]]


@pytest.mark.parametrize("name, content", [
    ("route.json", json.dumps(ROUTE)),
    ("route.geojson", json.dumps({"type": "LineString", "coordinates": ROUTE})),
    ("feature.json", json.dumps({"type": "Feature", "properties": {"name": "r"},
                                 "geometry": {"type": "LineString", "coordinates": ROUTE}})),
    ("route.txt", "# x y\n1 5\n\n4 2   # the turn\n8.5,4\n"),
], ids=["vertices", "linestring", "feature", "text"])
def test_route_reports_integrated_and_highest_risk(tmp_path, small_field, name, content):
    (tmp_path / name).write_text(content)
    proc = run_vorn(tmp_path, "route", "small.json", name)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 3 and lines[0].startswith("route: 3 vertices, length ")
    length = float(re.search(r"length (\S+),", lines[0]).group(1))
    assert length == pytest.approx(np.sum(np.hypot(*np.diff(ROUTE, axis=0).T)), rel=1e-5)
    integrated, highest = report_values(proc.stdout)
    expected = sampled_route_risk(io.read(small_field), ROUTE)
    assert integrated == pytest.approx(expected[0], rel=2e-3)
    assert highest == pytest.approx(expected[1], rel=2e-3)


@pytest.mark.parametrize("route, step", [(ROUTE, "0.05"), ([[2.0, 2.0]], None), ([[2.0, 2.0]], "0.1")],
                         ids=["step", "one-vertex", "one-vertex-step"])
def test_route_step_and_single_vertex(tmp_path, small_field, capsys, route, step):
    (tmp_path / "r.json").write_text(json.dumps(route))
    argv = ["route", str(small_field), str(tmp_path / "r.json")] + (["--step", step] if step else [])
    assert cli.main(argv) == 0
    out = capsys.readouterr().out
    if step:
        assert f"sampled every {step}" in out
    integrated, highest = report_values(out)
    expected = sampled_route_risk(io.read(small_field), route)
    assert integrated == pytest.approx(expected[0], rel=5e-3, abs=1e-12)
    assert highest == pytest.approx(expected[1], rel=5e-3)


def test_route_through_a_field_large_enough_for_a_quadtree(tmp_path, capsys):
    rng = np.random.default_rng(3)
    features = [{"type": "Point", "coordinates": list(rng.uniform(0, 40, 2)),
                 "repulsion": [[1.5, 0], [0, 0.8]]} for _ in range(cli._TREE_THRESHOLD + 20)]
    (tmp_path / "many.json").write_text(json.dumps(features))
    (tmp_path / "r.json").write_text(json.dumps([[5, 5], [35, 30]]))
    assert cli.main(["route", str(tmp_path / "many.json"), str(tmp_path / "r.json")]) == 0
    integrated, highest = report_values(capsys.readouterr().out)
    expected = sampled_route_risk(io.read(tmp_path / "many.json"), [[5, 5], [35, 30]])
    assert integrated == pytest.approx(expected[0], rel=2e-3)
    assert highest == pytest.approx(expected[1], rel=2e-3)


# ---- info ---------------------------------------------------------------------------


def test_info_of_the_harbour(tmp_path, harbour):
    proc = run_vorn(tmp_path, "info", "harbour.json")
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    assert out[0] == "harbour.json: 12 geometries"
    assert out[1:6] == ["  GeometryCollection: 1", "  LineString: 2", "  MultiLineString: 1",
                        "  MultiPoint: 2", "  Point: 6"]
    assert "extent: x 0 .. 100, y 4 .. 100" in out
    named = next(line for line in out if line.startswith("named: "))
    assert "coastline" in named and "wreck of the Marguerite" in named
    assert "document members: description, name" in out


def test_info_of_a_small_and_an_empty_field(tmp_path, small_field, capsys):
    assert cli.main(["info", str(small_field)]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0].endswith(": 3 geometries")
    assert out[1:4] == ["  LineString: 1", "  MultiPoint: 1", "  Point: 1"]
    assert "extent: x 0 .. 10, y 0 .. 8" in out
    assert "named: buoy, quay" in out
    assert "document members: source, year" in out

    (tmp_path / "empty.json").write_text('{"type": "FeatureCollection", "_version_": "2D", "features": []}')
    assert cli.main(["info", str(tmp_path / "empty.json")]) == 0
    assert capsys.readouterr().out.splitlines() == [f"{tmp_path / 'empty.json'}: 0 geometries"]


@pytest.mark.parametrize("name", [7, 2.5, "7"], ids=["int", "float", "text"])
def test_info_names_that_are_not_text(tmp_path, capsys, name):
    (tmp_path / "f.json").write_text(json.dumps([
        {"type": "Feature", "properties": {"name": name}, "geometry": {"type": "Point", "coordinates": [0, 0]}},
        {"type": "Feature", "properties": {"name": "pier"}, "geometry": {"type": "Point", "coordinates": [1, 1]}},
    ]))
    code = cli.main(["info", str(tmp_path / "f.json")])
    captured = capsys.readouterr()
    assert code == 0, captured.err
    assert f"named: {name}, pier" in captured.out.splitlines()


# ---- demo ---------------------------------------------------------------------------


def test_demo_without_arguments(tmp_path):
    proc = run_vorn(tmp_path, "demo")
    assert proc.returncode == 0, proc.stderr
    harbour = io.read(data.path("harbour.json"))
    expected = cli.figure_pixels(harbour, 400, 0.05 * float(np.max(harbour.size)))
    assert png_size(tmp_path / "vorn-demo.png") == expected
    assert "demo harbour: 12 geometries" in proc.stdout
    assert re.search(r"^route: 6 vertices", proc.stdout, re.M)
    integrated, highest = report_values(proc.stdout)
    route = json.loads(data.path("harbour_route.json").read_text())["coordinates"]
    reference = sampled_route_risk(harbour, route)
    assert integrated == pytest.approx(reference[0], rel=2e-3)
    assert highest == pytest.approx(reference[1], rel=2e-3)
    assert proc.stdout.splitlines()[-1] == f"wrote vorn-demo.png ({expected[0]} x {expected[1]} pixels)"


def test_console_script(tmp_path, harbour):
    script = shutil.which("vorn", path=os.path.dirname(sys.executable)) or shutil.which("vorn")
    if script is None:
        pytest.skip("the vorn console script is not on PATH")
    proc = run_vorn(tmp_path, "demo", "-o", "demo.png", "--resolution", 60, command=[script])
    assert proc.returncode == 0, proc.stderr
    assert png_size(tmp_path / "demo.png") == cli.figure_pixels(io.read(harbour), 60, 5.0)
    assert "wrote demo.png" in proc.stdout
    proc = run_vorn(tmp_path, "info", "absent.json", command=[script])
    assert_one_line_error(proc, "absent.json")


# ---- errors -------------------------------------------------------------------------


def _bad_feature_3(tmp_path):
    doc = json.loads(data.path("harbour.json").read_text())
    doc["features"][3]["geometry"]["repulsion"] = [[1, 2], [2, 1]]
    (tmp_path / "field.json").write_text(json.dumps(doc))


def _route(content, name="route.json"):
    def setup(tmp_path):
        (tmp_path / name).write_text(content)
    return setup


ERRORS = [
    ("render-missing-field", ["render", "absent.json", "-o", "x.png", "--resolution", "60"], None, "absent.json"),
    ("info-missing-field", ["info", "absent.json"], None, "absent.json"),
    ("route-missing-field", ["route", "absent.json", "harbour.json"], None, "absent.json"),
    ("info-directory", ["info", "."], None, "cannot read ."),
    ("not-json", ["info", "field.json"], _route("{features", "field.json"), "not valid JSON"),
    ("bad-feature", ["info", "field.json"], _bad_feature_3, "feature 3"),
    ("render-bad-feature", ["render", "field.json", "-o", "x.png", "--resolution", "60"], _bad_feature_3,
     "feature 3"),
    ("route-bad-feature", ["route", "field.json", "route.json"],
     lambda p: (_bad_feature_3(p), _route("[[0, 0], [1, 1]]")(p)), "feature 3"),
    ("missing-route", ["route", "harbour.json", "absent.txt"], None, "absent.txt"),
    ("route-polygon", ["route", "harbour.json", "route.json"],
     _route('{"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [0, 1], [0, 0]]]}'), "LineString"),
    ("route-empty", ["route", "harbour.json", "route.json"], _route("[]"), "route.json"),
    ("route-3d", ["route", "harbour.json", "route.json"], _route("[[0, 0, 0], [1, 1, 1]]"), "route.json"),
    ("route-nan", ["route", "harbour.json", "route.json"], _route("[[0, 0], [NaN, 1]]"), "non-finite"),
    ("route-text-short-line", ["route", "harbour.json", "route.txt"], _route("0 0\n5\n", "route.txt"),
     "line 2"),
    ("route-text-word", ["route", "harbour.json", "route.txt"], _route("0 0\nfive 5\n", "route.txt"),
     "line 2"),
    ("route-zero-step", ["route", "harbour.json", "route.json", "--step", "0"], _route("[[0, 0], [1, 1]]"),
     "--step"),
    ("resolution-zero", ["render", "harbour.json", "-o", "x.png", "--resolution", "0"], None, "--resolution"),
    ("resolution-negative", ["render", "harbour.json", "-o", "x.png", "--resolution", "-4"], None,
     "--resolution"),
    ("render-empty-field", ["render", "empty.json", "-o", "x.png", "--resolution", "60"],
     _route('{"type": "FeatureCollection", "features": []}', "empty.json"), "empty"),
]


@pytest.mark.parametrize("argv, setup, fragment", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors_are_one_line_without_traceback(tmp_path, harbour, monkeypatch, capsys, argv, setup, fragment):
    if setup:
        setup(tmp_path)
    monkeypatch.chdir(tmp_path)
    assert cli.main(argv) != 0
    captured = capsys.readouterr()
    assert_one_line_error(captured.err, fragment)
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("case", ["render-missing-field", "bad-feature", "route-nan", "resolution-zero"])
def test_errors_end_to_end(tmp_path, harbour, case):
    argv, setup, fragment = {e[0]: e[1:] for e in ERRORS}[case]
    if setup:
        setup(tmp_path)
    proc = run_vorn(tmp_path, *argv)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert_one_line_error(proc, fragment)
    assert not (tmp_path / "x.png").exists()


WITHOUT_MATPLOTLIB = """
import sys
sys.modules["matplotlib"] = None
import vorn.cli
sys.exit(vorn.cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize("argv", [["render", "harbour.json", "-o", "x.png", "--resolution", "60"],
                                  ["demo", "-o", "x.png", "--resolution", "60"]], ids=["render", "demo"])
def test_missing_matplotlib(tmp_path, harbour, argv):
    proc = run_vorn(tmp_path, *argv, command=[sys.executable, "-c", WITHOUT_MATPLOTLIB])
    assert_one_line_error(proc, "matplotlib", "pip install")
    assert not (tmp_path / "x.png").exists()


def test_commands_without_drawing_do_not_need_matplotlib(tmp_path, harbour):
    proc = run_vorn(tmp_path, "info", "harbour.json", command=[sys.executable, "-c", WITHOUT_MATPLOTLIB])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("harbour.json: 12 geometries")
