"""Base RGJ geometry types."""

from typing import Any


class RGJGeometry:
    """A geometry with its own 2x2 repulsion matrix."""

    def __init__(self, coordinates: object | None, repulsion: object | None = None, properties: object | None = None, **kwargs) -> None: ...

    @property
    def coordinates(self) -> object: ...

    @coordinates.setter
    def coordinates(self, value: object | None) -> None: ...

    @property
    def repulsion(self) -> object: ...

    @repulsion.setter
    def repulsion(self, value: object | None) -> None: ...

    @property
    def inv_repulsion(self) -> object: ...

    @inv_repulsion.setter
    def inv_repulsion(self, value: object | None) -> None: ...

    @property
    def eye_repulsion(self) -> object: ...

    @eye_repulsion.setter
    def eye_repulsion(self, value: object | None) -> None: ...

    @property
    def grad_matrix(self) -> object: ...

    @grad_matrix.setter
    def grad_matrix(self, value: object | None) -> None: ...

    @property
    def properties(self) -> object: ...

    @properties.setter
    def properties(self, value: object | None) -> None: ...

    @property
    def bbox(self) -> object: ...

    @bbox.setter
    def bbox(self, value: object | None) -> None: ...

    def get_dist_matrix(self, scaled: object | None = True, inverted: object | None = True) -> object:
        """
        The 2x2 metric M of squared distances d.M.d: inv_repulsion by default, repulsion when not inverted, the identity when not scaled.
        """

    def squared_dist(self, x: object | None, scaled: object | None = True, inverted: object | None = True) -> object:
        """Squared distance of every point of x to the geometry, shape (n,)."""

    def eval(self, x: object | None) -> object:
        """Risk exp(-squared_dist(x)) of every point of x, shape (n,)."""

    def contact_point(self, x: object | None, min_dist_select: object | None = True) -> object:
        """
        Closest point of the geometry to every point of x; without selection one row per part and point, part-major.
        """

    def repulsion_vector(self, x: object | None, min_dist_select: object | None = True, **kwargs) -> object:
        """
        x minus the closest point of the geometry (of every part when not selecting, part-major).
        """

    def gradient(self, x: object | None, min_dist_select: object | None = True) -> object:
        """
        Gradient of the risk at every point of x, shape (n, 2). The risk depends on the nearest part only, so min_dist_select is accepted for compatibility and has no effect.
        """

    def in_bbox(self, point: object | None) -> bool:
        """Whether the point lies in the closed box spanned by the rows of bbox."""

    def set_repulsion(self, new_repulsion: object | None) -> None:
        """Replace the repulsion matrix and the matrices derived from it."""

    def set_coordinates(self, new_coords: object | None) -> None:
        """Replace the coordinates and what derives from them."""

    def get_center_point(self) -> object:
        """Centre of the bounding box."""

    def toRGeoJSON(self) -> object:
        """The geometry as an RGeoJSON Feature of plain JSON data."""

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

class MultiRGJGeometry(RGJGeometry):
    """A geometry of several parts sharing one repulsion matrix."""

    def __init__(self, coordinates: object | None, repulsion: object | None = None, properties: object | None = None, **kwargs) -> None: ...

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

def __unpickle_RGJGeometry(*args, **kwargs) -> Any:
    """Restore a pickled object: (type, checksum, state)."""

def __unpickle_MultiRGJGeometry(*args, **kwargs) -> Any:
    """Restore a pickled object: (type, checksum, state)."""
