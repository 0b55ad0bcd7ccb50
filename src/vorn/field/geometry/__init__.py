"""RGJ geometry types and the registry that maps GeoJSON type names to them."""

from vorn.field.geometry.base import MultiRGJGeometry, RGJGeometry
from vorn.field.geometry.collection import GeometryCollectionRGJ
from vorn.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ
from vorn.field.geometry.point import MultiPointRGJ, PointRGJ

_RGJ_TYPES: dict[str, type[RGJGeometry]] = {
    "Point": PointRGJ,
    "MultiPoint": MultiPointRGJ,
    "LineString": LineStringRGJ,
    "MultiLineString": MultiLineStringRGJ,
    "GeometryCollection": GeometryCollectionRGJ,
}

__all__ = [
    "RGJGeometry",
    "MultiRGJGeometry",
    "PointRGJ",
    "MultiPointRGJ",
    "LineStringRGJ",
    "MultiLineStringRGJ",
    "GeometryCollectionRGJ",
    "_RGJ_TYPES",
]
