"""PointRGJ / MultiPointRGJ."""

from typing import Any

import vorn.field.geometry.base


class PointRGJ(vorn.field.geometry.base.RGJGeometry):
    """A single point with its own repulsion matrix."""

    def __init__(self, coordinates: object | None, repulsion: object | None = None, properties: object | None = None, **kwargs) -> None: ...

    RGJType: str = 'Point'

    def repulsion_vector(self, x: object | None, **kwargs) -> object:
        """x minus the point, shape (n, 2); keywords are ignored."""

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

class MultiPointRGJ(vorn.field.geometry.base.MultiRGJGeometry):
    """Several points sharing one repulsion matrix."""

    def __init__(self, coordinates: object | None, repulsion: object | None = None, **kwargs) -> None: ...

    RGJType: str = 'MultiPoint'

    def repulsion_vector(self, x: object | None, min_dist_select: object | None = True, **kwargs) -> object:
        """
        Nearest member minus x, shape (n, 2); without selection every member minus x, member-major, shape (k*n, 2).
        """

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

def __unpickle_PointRGJ(*args, **kwargs) -> Any:
    """Restore a pickled object: (type, checksum, state)."""

def __unpickle_MultiPointRGJ(*args, **kwargs) -> Any:
    """Restore a pickled object: (type, checksum, state)."""
