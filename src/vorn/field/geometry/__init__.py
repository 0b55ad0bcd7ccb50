"""RGJ geometry types and the registry that maps GeoJSON type names to them."""

from vorn.field.geometry.base import MultiRGJGeometry, RGJGeometry
from vorn.field.geometry.point import MultiPointRGJ, PointRGJ

_RGJ_TYPES = {
    "Point": PointRGJ,
    "MultiPoint": MultiPointRGJ,
}

__all__ = ["RGJGeometry", "MultiRGJGeometry", "PointRGJ", "MultiPointRGJ", "_RGJ_TYPES"]
