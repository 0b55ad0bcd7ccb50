import copy
import io as pyio
import json
import math
import pathlib

import numpy as np
import pytest

from vorn import data, io
from vorn.field.geometry import (
    _RGJ_TYPES,
    GeometryCollectionRGJ,
    LineStringRGJ,
    MultiLineStringRGJ,
    MultiPointRGJ,
    PointRGJ,
)
from vorn.field.perilmap import PerilMap

IDENTITY = [[1.0, 0.0], [0.0, 1.0]]


@pytest.fixture
def mixed_field():
    """Every geometry type, with anisotropic (one non-symmetric) repulsions,
    nested properties and extra document members."""
    geoms = [
        PointRGJ([1.5, 2.0], [[2.0, 0.3], [-0.1, 0.5]], properties={"name": "buoy", "id": 1}),
        MultiPointRGJ([[0, 0], [3, 1], [-2, 4]], [[1, 0], [0, 2]], properties={"tags": ["a", "b"]}),
        LineStringRGJ([[0, 0], [4, 4], [5, 0]], [[0.5, 0], [0, 0.5]]),
        MultiLineStringRGJ([[[0, 5], [1, 6]], [[2, 2], [3, 3], [3, 5]]], [[1, 0.2], [0.2, 1]],
                           properties={"depth": {"min": 1.5, "max": None}}),
        GeometryCollectionRGJ(
            [{"type": "Point", "coordinates": [7, 7], "repulsion": [[3, 0], [0, 3]]},
             {"type": "LineString", "coordinates": [[6, 0], [8, 1]], "repulsion": [[0.7, 0.1], [0.1, 0.4]]}],
            properties={"name": "wreck"}),
    ]
    return PerilMap(geoms, extra_info={"name": "test bay", "meta": {"k": [1, 2], "ok": True}})


def probe_points(field, n=200, seed=0):
    (x0, y0), (x1, y1) = np.asarray(field.bbox, dtype=float)
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(x0 - 3, x1 + 3, n), rng.uniform(y0 - 3, y1 + 3, n)])


def assert_same_geometry(a, b):
    assert type(a) is type(b)
    assert a.properties == b.properties
    if isinstance(a, GeometryCollectionRGJ):
        assert len(a.rgjs) == len(b.rgjs)
        for ma, mb in zip(a.rgjs, b.rgjs):
            assert_same_geometry(ma, mb)
        return
    np.testing.assert_array_equal(a.repulsion, b.repulsion)
    if isinstance(a, MultiLineStringRGJ):
        assert len(a.coordinates) == len(b.coordinates)
        for pa, pb in zip(a.coordinates, b.coordinates):
            np.testing.assert_array_equal(pa, pb)
    else:
        np.testing.assert_array_equal(a.coordinates, b.coordinates)


def assert_same_field(a, b):
    assert len(a) == len(b)
    for ga, gb in zip(a, b):
        assert_same_geometry(ga, gb)
    assert a.extra_info == b.extra_info
    x = probe_points(a)
    np.testing.assert_array_equal(a.eval(x), b.eval(x))


# ---- writing and reading back ---------------------------------------------------------


def test_write_then_read_gives_an_equal_field(tmp_path, mixed_field):
    path = tmp_path / "field.json"
    io.write(mixed_field, path)
    doc = json.loads(path.read_text(encoding="utf-8"))
    assert doc["type"] == "FeatureCollection" and doc["_version_"] == "2D"
    assert doc["name"] == "test bay" and doc["meta"] == {"k": [1, 2], "ok": True}
    assert [f["geometry"]["type"] for f in doc["features"]] == [
        "Point", "MultiPoint", "LineString", "MultiLineString", "GeometryCollection"]

    back = io.read(path)
    assert_same_field(mixed_field, back)
    assert back.toRGeoJSON() == mixed_field.toRGeoJSON()
    # a second round trip changes nothing
    io.write(back, tmp_path / "again.json")
    assert json.loads((tmp_path / "again.json").read_text()) == doc


def test_written_document_is_readable_as_geojson(tmp_path, mixed_field):
    shapely_geometry = pytest.importorskip("shapely.geometry")
    for field in (mixed_field, io.read(data.path("harbour.json"))):
        path = tmp_path / "field.json"
        io.write(field, path)
        for feature, geom in zip(json.loads(path.read_text())["features"], field):
            shape = shapely_geometry.shape(feature["geometry"])
            assert shape.geom_type == feature["geometry"]["type"]
            if not isinstance(geom, (GeometryCollectionRGJ, MultiLineStringRGJ)):
                shown = np.asarray(shapely_geometry.mapping(shape)["coordinates"], dtype=float)
                np.testing.assert_array_equal(shown.reshape(-1, 2),
                                              np.asarray(geom.coordinates).reshape(-1, 2))


def _as_str(p):
    return str(p)


def _as_bytes(p):
    return str(p).encode()


def _text_file(p):
    return open(p, encoding="utf-8")


def _binary_file(p):
    return open(p, "rb")


def _string_io(p):
    return pyio.StringIO(pathlib.Path(p).read_text(encoding="utf-8"))


def _loaded(p):
    return json.loads(pathlib.Path(p).read_text(encoding="utf-8"))


@pytest.mark.parametrize("source", [pathlib.Path, _as_str, _as_bytes, _text_file, _binary_file,
                                    _string_io, _loaded])
def test_read_takes_paths_files_and_documents(tmp_path, mixed_field, source):
    path = tmp_path / "field.json"
    io.write(mixed_field, path)
    obj = source(path)
    try:
        back = io.read(obj)
    finally:
        if hasattr(obj, "close"):
            obj.close()
    assert_same_field(mixed_field, back)


def test_write_to_a_file_object(mixed_field):
    buffer = pyio.StringIO()
    io.write(mixed_field, buffer, indent=2)
    assert "\n  " in buffer.getvalue()
    assert_same_field(mixed_field, io.read(pyio.StringIO(buffer.getvalue())))


def test_field_options_reach_the_field(tmp_path, mixed_field):
    path = tmp_path / "field.json"
    io.write(mixed_field, path)
    plain = io.read(path)
    assert plain.quadtree is None
    treed = io.read(path, minimum_cell_size=0.5)
    assert treed.quadtree is not None
    x = probe_points(mixed_field)
    np.testing.assert_allclose(treed.eval(x, max_depth=8), mixed_field.eval(x), rtol=0, atol=0.02)


POINT = {"type": "Point", "coordinates": [0, 0], "repulsion": [[2, 0], [0, 2]]}
LINE = {"type": "LineString", "coordinates": [[1, 1], [3, 1]]}


@pytest.mark.parametrize("doc, expected", [
    # a plain list of geometries, one with its own properties
    ([POINT, dict(LINE, properties={"name": "quay"})], [("Point", {}), ("LineString", {"name": "quay"})]),
    # Features and geometries mixed in one list
    ([{"type": "Feature", "properties": {"k": 1}, "geometry": LINE}, POINT],
     [("LineString", {"k": 1}), ("Point", {})]),
    # a single Feature, a single geometry
    ({"type": "Feature", "properties": {"name": "p"}, "geometry": POINT}, [("Point", {"name": "p"})]),
    ({"type": "Feature", "properties": None, "geometry": LINE}, [("LineString", {})]),
    (LINE, [("LineString", {})]),
    # a collection without _version_, and an empty one
    ({"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": POINT}]}, [("Point", {})]),
    ({"type": "FeatureCollection", "_version_": "2D", "features": []}, []),
], ids=["geometries", "mixed", "feature", "feature-null-props", "geometry", "no-version", "empty"])
def test_read_other_document_shapes(doc, expected):
    field = io.read(copy.deepcopy(doc))
    assert [(type(g).RGJType, g.properties) for g in field] == expected
    assert field.extra_info == {}


def test_repulsion_defaults_to_identity():
    field = io.read([{"type": "Point", "coordinates": [0, 0]},
                     {"type": "GeometryCollection", "geometries": [LINE]}])
    np.testing.assert_array_equal(field[0].repulsion, IDENTITY)
    np.testing.assert_array_equal(field[1].rgjs[0].repulsion, IDENTITY)
    # risk exp(-|x - c|^2) with the identity
    np.testing.assert_allclose(field.eval(np.array([[0.0, 1.0], [2.0, 3.0]])),
                               [math.exp(-1), math.exp(-4)])


def test_bundled_harbour_uses_every_geometry_type(tmp_path):
    harbour = io.read(data.path("harbour.json"))
    assert {type(g).RGJType for g in harbour} == set(_RGJ_TYPES)
    assert all(g.properties.get("name") for g in harbour)
    assert harbour.extra_info["name"] == "harbour"
    io.write(harbour, tmp_path / "h.json")
    assert_same_field(harbour, io.read(tmp_path / "h.json"))
    route = json.loads(data.path("harbour_route.json").read_text())
    assert route["type"] == "LineString" and len(route["coordinates"]) >= 2


# ---- malformed documents --------------------------------------------------------------


def _document():
    return {"type": "FeatureCollection", "_version_": "2D", "name": "doc", "features": [
        {"type": "Feature", "properties": {"name": f"p{i}"},
         "geometry": {"type": "Point", "coordinates": [i, 0], "repulsion": IDENTITY}}
        for i in range(3)
    ] + [{"type": "Feature", "properties": {}, "geometry": copy.deepcopy(LINE)}]}


def _set(key, value, where="geometry"):
    def change(features):
        target = features[2] if where == "feature" else features[2]["geometry"]
        target[key] = value
    return change


def _drop(key, where="geometry"):
    def change(features):
        (features[2] if where == "feature" else features[2]["geometry"]).pop(key)
    return change


def _replace(value):
    def change(features):
        features[2] = value
    return change


NAN = float("nan")

MALFORMED = [
    ("no-geometry", _drop("geometry", "feature"), r"geometry"),
    ("null-geometry", _set("geometry", None, "feature"), r"geometry"),
    ("geometry-not-object", _set("geometry", [1, 2], "feature"), r"geometry"),
    ("no-type", _drop("type"), r"type"),
    ("unknown-type", _set("type", "Polygon"), r"unknown geometry type 'Polygon'"),
    ("type-not-text", _set("type", ["Point"]), r"unknown geometry type"),
    ("no-coordinates", _drop("coordinates"), r"coordinates"),
    ("null-coordinates", _set("coordinates", None), r"coordinates"),
    ("nan-coordinates", _set("coordinates", [NAN, 0]), r"coordinates.*finite"),
    ("inf-coordinates", _set("coordinates", [0, float("inf")]), r"coordinates.*finite"),
    ("three-numbers", _set("coordinates", [0, 0, 0]), r"coordinates"),
    ("nested-too-deep", _set("coordinates", [[0, 0], [1, 1]]), r"coordinates"),
    ("text-coordinates", _set("coordinates", ["a", "b"]), r"coordinates"),
    ("singular-repulsion", _set("repulsion", [[1, 2], [2, 4]]), r"singular"),
    ("zero-repulsion", _set("repulsion", [[0, 0], [0, 0]]), r"singular"),
    ("indefinite-repulsion", _set("repulsion", [[1, 0], [0, -1]]), r"positive definite"),
    ("flat-repulsion", _set("repulsion", [1, 0, 0, 1]), r"repulsion.*2x2"),
    ("nan-repulsion", _set("repulsion", [[NAN, 0], [0, 1]]), r"repulsion.*finite"),
    ("properties-list", _set("properties", ["a"], "feature"), r"properties"),
    ("properties-text", _set("properties", "harbour", "feature"), r"properties"),
    ("feature-null", _replace(None), r"Feature or geometry"),
    ("feature-number", _replace(7), r"Feature or geometry"),
]


@pytest.mark.parametrize("change, message", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
def test_malformed_feature_is_named_in_the_error(change, message):
    doc = _document()
    change(doc["features"])
    with pytest.raises(ValueError, match=r"^feature 2\b.*" + message):
        io.read(doc)


@pytest.mark.parametrize("coordinates, message", [
    ([], r"coordinates"),
    ([[0, 0, 1], [1, 1, 1]], r"coordinates"),
    ([[0, 0], [NAN, 1]], r"finite"),
    ([[0, 0], [1]], r"coordinates"),
], ids=["empty", "3d", "nan", "ragged"])
def test_malformed_line_coordinates(coordinates, message):
    doc = _document()
    doc["features"][3]["geometry"]["coordinates"] = coordinates
    with pytest.raises(ValueError, match=r"^feature 3\b.*" + message):
        io.read(doc)


@pytest.mark.parametrize("geometry, message", [
    ({"type": "GeometryCollection"}, r"geometries"),
    ({"type": "GeometryCollection", "geometries": []}, r"at least one"),
    ({"type": "GeometryCollection", "geometries": [{"type": "Polygon", "coordinates": []}]}, r"Polygon"),
    ({"type": "GeometryCollection", "geometries": [{"type": "Point", "coordinates": [NAN, 0]}]}, r"finite"),
    ({"type": "GeometryCollection", "geometries": [{"type": "GeometryCollection", "geometries": [LINE]}]},
     r"nested"),
    ({"type": "MultiLineString", "coordinates": []}, r"polyline"),
    ({"type": "MultiPoint", "coordinates": [[0, 0], [1, NAN]]}, r"finite"),
], ids=["no-geometries", "no-members", "bad-member", "nan-member", "nested", "no-polylines",
        "multipoint-nan"])
def test_malformed_compound_geometries(geometry, message):
    doc = _document()
    doc["features"][1]["geometry"] = geometry
    with pytest.raises(ValueError, match=r"^feature 1\b.*" + message):
        io.read(doc)


def test_errors_in_a_plain_list_name_the_entry():
    with pytest.raises(ValueError, match=r"^entry 1\b.*singular"):
        io.read([POINT, dict(POINT, repulsion=[[1, 1], [1, 1]])])
    with pytest.raises(ValueError, match=r"^entry 0\b.*properties"):
        io.read([dict(POINT, properties=[1, 2])])


@pytest.mark.parametrize("doc, message", [
    (dict(_document(), _version_="3D"), r"version '3D'"),
    (dict(_document(), _version_=2), r"version 2\b"),
    ({"type": "FeatureCollection", "features": {"a": POINT}}, r"list of features"),
    ({"type": "FeatureCollection"}, r"list of features"),
    (42, r"FeatureCollection"),
    (None, r"FeatureCollection"),
], ids=["3D", "number", "features-object", "no-features", "number-doc", "none"])
def test_malformed_document_as_a_whole(doc, message):
    with pytest.raises(ValueError, match=message):
        io.read(doc)


def test_missing_file(tmp_path):
    for path in (tmp_path / "absent.json", str(tmp_path / "absent.json")):
        with pytest.raises(FileNotFoundError):
            io.read(path)


@pytest.mark.parametrize("content", [b"", b"{", b'{"type": "FeatureCollection", "features": [}',
                                     b"harbour\n", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"],
                         ids=["empty", "open-brace", "bad-list", "text", "binary"])
def test_not_json(tmp_path, content):
    path = tmp_path / "field.json"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=r"field\.json.*not valid JSON"):
        io.read(path)


@pytest.mark.parametrize("literal", ["NaN", "Infinity", "-Infinity"])
def test_non_finite_numbers_in_a_file(tmp_path, literal):
    path = tmp_path / "field.json"
    path.write_text('{"type": "FeatureCollection", "_version_": "2D", "features": ['
                    '{"type": "Feature", "properties": {}, "geometry": {"type": "Point", "coordinates": [0, 0]}},'
                    '{"type": "Feature", "properties": {}, "geometry": {"type": "Point", '
                    f'"coordinates": [1, {literal}]}}}}]}}')
    with pytest.raises(ValueError, match=r"^feature 1\b.*finite"):
        io.read(path)


@pytest.mark.parametrize("spoil", [
    lambda f: f.extra_info.__setitem__("scale", float("nan")),
    lambda f: f[0].properties.__setitem__("depth", float("inf")),
], ids=["extra-info", "properties"])
def test_write_refuses_non_finite_numbers(tmp_path, mixed_field, spoil):
    spoil(mixed_field)
    path = tmp_path / "field.json"
    with pytest.raises(ValueError, match="JSON"):
        io.write(mixed_field, path)
    assert not path.exists()
    buffer = pyio.StringIO()
    with pytest.raises(ValueError, match="JSON"):
        io.write(mixed_field, buffer)
    assert buffer.getvalue() == ""


DEPTH = 100_000
DEEP_TEXTS = {
    "arrays": "[" * DEPTH + "]" * DEPTH,
    "objects": '{"a": ' * DEPTH + "0" + "}" * DEPTH,
    "in-a-feature": '{"type": "FeatureCollection", "features": [{"type": "Feature", "properties": '
                    + '{"a": ' * DEPTH + "0" + "}" * DEPTH
                    + ', "geometry": {"type": "Point", "coordinates": [0, 0]}}]}',
}


@pytest.mark.parametrize("source", [pathlib.Path, _as_str, _binary_file, _string_io])
@pytest.mark.parametrize("kind", sorted(DEEP_TEXTS))
def test_deeply_nested_json_is_a_value_error(tmp_path, kind, source):
    path = tmp_path / "deep.json"
    path.write_text(DEEP_TEXTS[kind], encoding="utf-8")
    obj = source(path)
    try:
        with pytest.raises(ValueError, match="JSON document is nested too deeply"):
            io.read(obj)
    finally:
        if hasattr(obj, "close"):
            obj.close()


def _deep_list():
    top = cur = []
    for _ in range(DEPTH):
        cur.append([])
        cur = cur[0]
    return top


def test_deeply_nested_documents_never_recurse():
    for doc in (_deep_list(), {"type": "Point", "coordinates": _deep_list()},
                {"type": "GeometryCollection", "geometries": _deep_list()}):
        with pytest.raises(ValueError):
            io.from_document(doc)
    # deep data in properties is kept as it is, and refused when written
    deep = _deep_list()
    field = io.from_document({"type": "Point", "coordinates": [0, 0], "properties": {"a": deep}})
    assert field[0].properties["a"] is deep
    with pytest.raises(ValueError, match="nested too deeply"):
        io.write(field, pyio.StringIO())
