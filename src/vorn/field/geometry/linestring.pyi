"""LineStringRGJ / MultiLineStringRGJ."""

from typing import Any

import vorn.field.geometry.base


class LineStringRGJ(vorn.field.geometry.base.MultiRGJGeometry):
    """An open polyline with its own repulsion matrix."""

    def __init__(self, coordinates: object | None, repulsion: object | None = None, **kwargs) -> None: ...

    RGJType: str = 'LineString'

    @property
    def points_in_line_pair(self) -> object: ...

    @points_in_line_pair.setter
    def points_in_line_pair(self, value: object | None) -> None: ...

    @property
    def _p1(self) -> object: ...

    @_p1.setter
    def _p1(self, value: object | None) -> None: ...

    @property
    def _v(self) -> object: ...

    @_v.setter
    def _v(self, value: object | None) -> None: ...

    @property
    def _v_dot_v(self) -> object: ...

    @_v_dot_v.setter
    def _v_dot_v(self, value: object | None) -> None: ...

    @property
    def lines_n(self) -> int: ...

    @lines_n.setter
    def lines_n(self, value: object | None) -> None: ...

    def _build_segments(self) -> None:
        """Rebuild the segment tables from the coordinates."""

    def repulsion_vector(self, x: object | None, min_dist_select: object | None = True, **kwargs) -> object:
        """
        x minus the closest point of the nearest segment (metric distance), shape (n, 2); without selection one row per segment and point, segment-major.
        """

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

class MultiLineStringRGJ(LineStringRGJ):
    """Several polylines sharing one repulsion matrix."""

    def __init__(self, coordinates: object | None, repulsion: object | None = None, properties: object | None = None, optional_dim: object | None = 2, **kwargs) -> None: ...

    RGJType: str = 'MultiLineString'

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

def __unpickle_LineStringRGJ(*args, **kwargs) -> Any:
    """Restore a pickled object: (type, checksum, state)."""

def __unpickle_MultiLineStringRGJ(*args, **kwargs) -> Any:
    """Restore a pickled object: (type, checksum, state)."""
