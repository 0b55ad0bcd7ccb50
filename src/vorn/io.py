"""Reading and writing fields as RGeoJSON documents.

An RGeoJSON document is a GeoJSON FeatureCollection whose geometries carry a
2x2 ``repulsion`` matrix, as ``PerilMap.toRGeoJSON`` writes it::

    {"type": "FeatureCollection", "_version_": "2D",
     "features": [{"type": "Feature", "properties": {...},
                   "geometry": {"type": "Point", "coordinates": [x, y],
                                "repulsion": [[a, b], [c, d]]}}, ...],
     ...extra top-level members...}

``read`` also takes a plain list of RGeoJSON geometry dictionaries (or
Features), a single Feature or geometry, or a path or file holding any of
these.
"""

from __future__ import annotations

import json
import os
from importlib.resources.abc import Traversable
from typing import IO, Any, Union

from vorn.field.geometry import _RGJ_TYPES
from vorn.field.geometry.base import RGJGeometry
from vorn.field.perilmap import PerilMap

__all__ = ["read", "write", "from_document"]

_RESERVED = ("type", "_version_", "features")

#: A path of a file, or an open file (text or bytes) to read from.
PathOrFile = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", IO[Any], Traversable]


def _load(path_or_obj: Any) -> Any:
    if isinstance(path_or_obj, (str, bytes, os.PathLike)):
        with open(path_or_obj, encoding="utf-8") as fh:
            return _parse(fh, os.fsdecode(path_or_obj))
    if hasattr(path_or_obj, "read"):
        return _parse(path_or_obj, str(getattr(path_or_obj, "name", "the document")))
    return path_or_obj


def _parse(fh: Any, label: str) -> Any:
    try:
        return json.load(fh)
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise ValueError(f"{label}: not valid JSON ({e})") from None
    except RecursionError:
        # the decoder recurses once per level of arrays and objects
        raise ValueError(f"{label}: the JSON document is nested too deeply to read") from None


def _geometry_of(entry: Any, where: str) -> tuple[dict[str, Any], dict[str, Any] | None]:
    """(geometry dictionary, properties) of one feature or geometry entry."""
    if not isinstance(entry, dict):
        raise ValueError(f"{where}: expected a GeoJSON Feature or geometry object, got {type(entry).__name__}")
    kind = entry.get("type")
    if kind == "Feature":
        geometry = entry.get("geometry")
        if not isinstance(geometry, dict):
            raise ValueError(f"{where}: a Feature needs a geometry object, got {geometry!r}")
        properties = entry.get("properties")
        if properties is not None and not isinstance(properties, dict):
            raise ValueError(f"{where}: properties must be an object or null, got {type(properties).__name__}")
        return geometry, properties
    return entry, None


def _build(entry: Any, where: str) -> RGJGeometry:
    geometry, properties = _geometry_of(entry, where)
    kind = geometry.get("type")
    if kind is None:
        raise ValueError(f"{where}: the geometry has no \"type\"")
    cls = _RGJ_TYPES.get(kind) if isinstance(kind, str) else None
    if cls is None:
        known = ", ".join(sorted(_RGJ_TYPES))
        raise ValueError(f"{where}: unknown geometry type {kind!r} (known: {known})")
    if kind == "GeometryCollection":
        if "geometries" not in geometry:
            raise ValueError(f"{where}: a GeometryCollection needs \"geometries\"")
    elif "coordinates" not in geometry:
        raise ValueError(f"{where}: the {kind} has no \"coordinates\"")
    keywords = {k: v for k, v in geometry.items() if k not in ("type", "properties", "bbox")}
    own = geometry.get("properties")
    if properties is None:
        properties = own
    try:
        geometry_object: RGJGeometry = cls(**keywords, properties=properties)
        return geometry_object
    except Exception as e:  # bad coordinates or repulsion, a singular matrix, ...
        raise ValueError(f"{where}: {type(e).__name__}: {e}") from e


def from_document(doc: Any, **field_options: Any) -> PerilMap:
    """A PerilMap from an RGeoJSON document already loaded (see the module docstring).

    Parameters
    ----------
    doc : dict or list
        A FeatureCollection (its ``features`` become the geometries, its other
        top-level members the field's ``extra_info``), a list of Features or
        geometry dictionaries, or a single Feature or geometry dictionary.
        RGeoJSON is GeoJSON whose geometries carry a 2x2 ``repulsion`` matrix.
    **field_options
        Passed to the PerilMap constructor, for example
        ``minimum_cell_size=...`` (Ellipsis: build a quadtree and let it choose
        its smallest cell).

    Returns
    -------
    PerilMap
        The field, its geometries in document order.

    Raises
    ------
    ValueError
        The document is malformed; the message names the feature and what is
        wrong with it (no type, an unknown type, bad coordinates or
        repulsion, an unsupported ``_version_``).
    """
    extra: dict[str, Any] = {}
    if isinstance(doc, dict) and doc.get("type") == "FeatureCollection":
        version = doc.get("_version_", "2D")
        if version != "2D":
            raise ValueError(f"unsupported RGeoJSON version {version!r} (expected '2D')")
        entries = doc.get("features")
        if not isinstance(entries, list):
            raise ValueError("a FeatureCollection needs a list of features")
        extra = {k: v for k, v in doc.items() if k not in _RESERVED}
        label = "feature"
    elif isinstance(doc, list):
        entries, label = doc, "entry"
    elif isinstance(doc, dict):
        entries, label = [doc], "entry"
    else:
        raise ValueError(f"expected an RGeoJSON FeatureCollection, a list of geometries or a path, got {type(doc).__name__}")
    geometries = [_build(entry, f"{label} {i}") for i, entry in enumerate(entries)]
    return PerilMap(geometries, extra_info=extra, **field_options)


def read(path_or_obj: PathOrFile | dict[str, Any] | list[Any], **field_options: Any) -> PerilMap:
    """Read a field from a path, a file object, or a loaded RGeoJSON document.

    Each feature keeps its properties; the document's extra top-level members
    become the field's ``extra_info``. A malformed document raises ValueError
    naming the feature and what is wrong with it.

    Parameters
    ----------
    path_or_obj : str, path-like, file object, dict or list
        Where the document is: a path, an open file, or the document itself
        (see ``from_document``).
    **field_options
        Passed to the PerilMap constructor (e.g. ``minimum_cell_size=...``).

    Returns
    -------
    PerilMap
        The field.

    Raises
    ------
    ValueError
        Not JSON, nested too deeply, or not a valid RGeoJSON document.
    OSError
        The file cannot be opened or read.
    """
    return from_document(_load(path_or_obj), **field_options)


def write(field: PerilMap, path_or_obj: PathOrFile, indent: int | str | None = None) -> None:
    """Write ``field.toRGeoJSON()`` as JSON to a path or a file object.

    Parameters
    ----------
    field : PerilMap
        The field to write.
    path_or_obj : str, path-like or file object
        The file to write; a path is created or replaced (UTF-8).
    indent : int, str or None, optional
        Passed to ``json.dumps``: None writes one line.

    Raises
    ------
    ValueError
        The field holds values JSON cannot represent (NaN, infinities) or
        data nested too deeply.
    OSError
        The file cannot be written.
    """
    doc = field.toRGeoJSON()
    try:
        text = json.dumps(doc, indent=indent, allow_nan=False)
    except ValueError as e:
        raise ValueError(f"the field cannot be written as JSON: {e}") from None
    except RecursionError:
        raise ValueError("the field cannot be written as JSON: its data (properties or "
                         "extra_info) is nested too deeply") from None
    if hasattr(path_or_obj, "write"):
        path_or_obj.write(text)
        return
    with open(path_or_obj, "w", encoding="utf-8") as fh:  # type: ignore[arg-type]
        fh.write(text)
