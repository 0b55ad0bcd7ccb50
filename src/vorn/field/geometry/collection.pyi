"""GeometryCollectionRGJ."""

from typing import Any

import vorn.field.geometry.base


class GeometryCollectionRGJ(vorn.field.geometry.base.MultiRGJGeometry):
    """
    Member geometries of any registered type, each with its own repulsion, acting as one geometry: every query asks the member nearest to each point.
    """

    def __init__(self, geometries: object | None, properties: object | None = None, **kwargs) -> None: ...

    RGJType: str = 'GeometryCollection'

    @property
    def rgjs(self) -> object: ...

    @rgjs.setter
    def rgjs(self, value: object | None) -> None: ...

    @property
    def inv_repulsions(self) -> object: ...

    @inv_repulsions.setter
    def inv_repulsions(self, value: object | None) -> None: ...

    @property
    def grad_matrixes(self) -> object: ...

    @grad_matrixes.setter
    def grad_matrixes(self, value: object | None) -> None: ...

    def set_repulsion(self, new_repulsion: object | None) -> None:
        """Give every member this repulsion matrix."""

    def in_bbox(self, x: object | None) -> bool:
        """Whether any member's box contains the point (stops at the first)."""

    def get_dist_matrix(self, scaled: object | None = True, inverted: object | None = True) -> object:
        """The members' metrics, shape (G, 2, 2)."""

    def get_center_point(self) -> object:
        """Centre of the box of the members' centres."""

    def squared_dist(self, x: object | None, scaled: object | None = True, inverted: object | None = True, return_reference: object | None = False, **kwargs) -> object:
        """
        Squared distance to the nearest member, shape (n,); with return_reference also that member's index.
        """

    def contact_point(self, x: object | None, min_dist_select: object | None = True) -> object:
        """
        The nearest member's contact point; without selection every member's rows.
        """

    def repulsion_vector(self, x: object | None, min_dist_select: object | None = True, **kwargs) -> object:
        """
        The repulsion vector of the nearest member (as that member orients it); without selection every member's rows, member-major.
        """

    def gradient(self, x: object | None, **kwargs) -> object:
        """
        Gradient of the collection's risk, shape (n, 2); min_dist_select is accepted and the nearest member is always used.
        """

    def toRGeoJSON(self) -> dict:
        """The collection as an RGeoJSON Feature of plain JSON data."""

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

def __unpickle_GeometryCollectionRGJ(*args, **kwargs) -> Any:
    """Restore a pickled object: (type, checksum, state)."""
