"""
GeometryCollectionRGJ.

An RGJ geometry collection: a GeoJSON GeometryCollection whose members are
RGJ geometries, each with its own 2x2 ``repulsion`` matrix (the covariance
of the risk it spreads); see vorn.field.geometry.base.
"""

from collections.abc import Iterable, Mapping
from typing import Any, Literal, SupportsIndex, overload

import numpy
from numpy import float64, int64
import numpy.typing
from numpy.typing import ArrayLike, NDArray

import vorn.field.geometry.base


class GeometryCollectionRGJ(vorn.field.geometry.base.MultiRGJGeometry):
    """
    Member geometries of any registered type, each with its own repulsion, acting as one geometry: every query asks the member nearest to each point.

    The collection's own coordinates and repulsion stay None; the members'
    metrics are cached in inv_repulsions and grad_matrixes. A collection never
    holds another collection.
    """

    def __init__(self, geometries: Iterable[vorn.field.geometry.base.RGJGeometry | Mapping[str, Any]], properties: Mapping[str, Any] | None = None, **kwargs: Any) -> None:
        """
        Initialise the collection (again, on an existing object).

        Parameters
        ----------
        geometries : iterable of RGJGeometry or dict
            The members, at least one: geometries (kept as given) or RGeoJSON
            geometry dictionaries ``{"type": ..., "coordinates": ...,
            "repulsion": ...}`` built with the type registered for their "type".
        properties : mapping or None, optional
            Free properties of the feature; None gives ``{}``.
        **kwargs
            ``type=`` must be "GeometryCollection" when given; other keywords are
            ignored.

        Raises
        ------
        ValueError
            No member, a nested collection, or another ``type``.
        vorn.errors.GeometryTypeError
            A dictionary without "type" or of a type with no registered class (a
            KeyError and a ValueError).
        TypeError
            geometries that is not a list, a member that is neither a geometry nor
            a dictionary, or ``properties`` that is not a mapping.

        Notes
        -----
        All or nothing: when a member is refused the object keeps its fields.
        """

    RGJType: str = 'GeometryCollection'

    @property
    def rgjs(self, /) -> list[vorn.field.geometry.base.RGJGeometry] | None: ...

    @rgjs.setter
    def rgjs(self, value: list[vorn.field.geometry.base.RGJGeometry] | None, /) -> None: ...

    @property
    def inv_repulsions(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @inv_repulsions.setter
    def inv_repulsions(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    @property
    def grad_matrixes(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @grad_matrixes.setter
    def grad_matrixes(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    def set_repulsion(self, new_repulsion: numpy.typing.ArrayLike | None) -> None:
        """
        Give every member this repulsion matrix.

        Parameters
        ----------
        new_repulsion : array_like or None
            The 2x2 matrix R for every member (None: the identity), through each
            member's own set_repulsion; inv_repulsions and grad_matrixes are
            refreshed.

        Raises
        ------
        ValueError
            Not a finite 2x2 matrix with a positive definite symmetric part, or no
            members.
        numpy.linalg.LinAlgError
            A singular matrix.

        Notes
        -----
        All or nothing: when a member refuses, the members already changed get
        their previous repulsion back.
        """

    def in_bbox(self, x: numpy.typing.ArrayLike) -> bool:
        """
        Whether any member's box contains the point (stops at the first).

        Parameters
        ----------
        x : array_like
            One (x, y) pair, passed to every member's in_bbox.

        Returns
        -------
        bool
            True when some member's in_bbox is true.

        Raises
        ------
        ValueError
            x is not one finite pair, or the collection has no members.
        """

    def get_dist_matrix(self, scaled: bool = True, inverted: bool = True) -> numpy.typing.NDArray[numpy.float64]:
        """
        The members' metrics, shape (G, 2, 2).

        Parameters
        ----------
        scaled : bool, optional
            False selects every member's identity (plain Euclidean distance).
            Default True.
        inverted : bool, optional
            With ``scaled``: True selects each member's inv_repulsion (R^-1), False
            its repulsion (R). Default True.

        Returns
        -------
        numpy.ndarray
            (G, 2, 2): member j's get_dist_matrix(scaled, inverted) in row j.

        Raises
        ------
        ValueError
            The collection has no members.
        """

    def get_center_point(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Centre of the box of the members' centres.

        Returns
        -------
        numpy.ndarray
            (2,) float64.

        Raises
        ------
        ValueError
            The collection has no members.
        """

    @overload
    def squared_dist(self, x: ArrayLike, scaled: bool = True, inverted: bool = True, return_reference: Literal[False] = False, **kwargs: Any) -> NDArray[float64]:
        """
        Squared distance to the nearest member, shape (n,); with return_reference also that member's index.

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair; finite.
        scaled : bool, optional
            False measures plain Euclidean distance. Default True.
        inverted : bool, optional
            With ``scaled``: True measures with each member's R^-1, False with its
            R. Default True.
        return_reference : bool, optional
            Also return the index of the nearest member. Default False.
        **kwargs
            Accepted and ignored.

        Returns
        -------
        numpy.ndarray or tuple of numpy.ndarray
            (n,) float64 squared distances to the nearest member; with
            return_reference the pair (distances, (n,) int64 member indexes), the
            first member on ties.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers, or the collection has no members.
        TypeError
            x is not numbers, or rgjs is None (a bare object).
        """
    @overload
    def squared_dist(self, x: ArrayLike, scaled: bool = True, inverted: bool = True, *, return_reference: Literal[True], **kwargs: Any) -> tuple[NDArray[float64], NDArray[int64]]: ...
    @overload
    def squared_dist(self, x: ArrayLike, scaled: bool, inverted: bool, return_reference: Literal[True], **kwargs: Any) -> tuple[NDArray[float64], NDArray[int64]]: ...
    @overload
    def squared_dist(self, x: ArrayLike, scaled: bool = True, inverted: bool = True, return_reference: bool = False, **kwargs: Any) -> NDArray[float64] | tuple[NDArray[float64], NDArray[int64]]: ...

    def contact_point(self, x: numpy.typing.ArrayLike, min_dist_select: bool = True) -> numpy.typing.NDArray[numpy.float64]:
        """
        The nearest member's contact point; without selection every member's rows.

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair; finite.
        min_dist_select : bool, optional
            True (default): the contact point of the nearest member, one row per
            point. False: every member's contact_point(x, min_dist_select=False),
            member-major.

        Returns
        -------
        numpy.ndarray
            (n, 2) float64, or the members' rows stacked.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers, or the collection has no members.
        TypeError
            x is not numbers, or rgjs is None (a bare object).
        """

    def repulsion_vector(self, x: numpy.typing.ArrayLike, min_dist_select: bool = True, **kwargs: Any) -> numpy.typing.NDArray[numpy.float64]:
        """
        The repulsion vector of the nearest member (as that member orients it); without selection every member's rows, member-major.

        Members orient their vectors their own way: x - c, except a MultiPointRGJ
        member, c - x.

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair; finite.
        min_dist_select : bool, optional
            True (default): per point, the member vector that is shortest in its
            member's metric. False: every member's rows, member-major.
        **kwargs
            Passed on to every member's repulsion_vector.

        Returns
        -------
        numpy.ndarray
            (n, 2) float64, or the members' rows stacked.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers, or the collection has no members.
        TypeError
            x is not numbers, or rgjs is None (a bare object).
        """

    def gradient(self, x: numpy.typing.ArrayLike, **kwargs: Any) -> numpy.typing.NDArray[numpy.float64]:
        """
        Gradient of the collection's risk, shape (n, 2); min_dist_select is accepted and the nearest member is always used.

        ``-risk * grad_matrix[m] @ (x - c)`` with m the nearest member and c its
        contact point, right for every member type.

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair; finite.
        **kwargs
            Accepted and ignored (``min_dist_select`` among them).

        Returns
        -------
        numpy.ndarray
            (n, 2) float64 gradients.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers, or the collection has no members.
        TypeError
            x is not numbers, or rgjs is None (a bare object).
        """

    def toRGeoJSON(self) -> dict[str, Any]:
        """
        The collection as an RGeoJSON Feature of plain JSON data.

        Returns
        -------
        dict
            ``{"type": "Feature", "properties": ..., "geometry": {"type":
            "GeometryCollection", "geometries": [...]}}``, one member geometry
            (with its repulsion) per entry.

        Raises
        ------
        ValueError
            The collection has no members.
        """

    def __reduce__(self) -> tuple[Any, ...]:
        """
        The pickling form: (restore function, (type, checksum, None), state), or (restore function, (type, checksum, state)) when every field is None.
        """

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        """
        Restore the fields from a state tuple written by __reduce__, all or nothing.
        """

def __unpickle_GeometryCollectionRGJ(type: type[GeometryCollectionRGJ], checksum: SupportsIndex, state: tuple[Any, ...] | None) -> GeometryCollectionRGJ:
    """
    Restore a pickled object: (type, checksum, state).

    Pickle calls this function with the arguments that the object's
    __reduce__ wrote; it is not meant to be called by hand.

    Parameters
    ----------
    type : type
        The class of the object (this module's class or a Python subclass).
    checksum : int
        The layout checksum the state was written with; the current one and
        two earlier ones are accepted.
    state : tuple or None
        The object's fields in the layout's order (and its instance
        dictionary, if it had one), or None for an object whose fields are all
        None.

    Returns
    -------
    object
        A new object of `type`; no initialiser runs.

    Raises
    ------
    pickle.PickleError
        The checksum names another layout.
    OverflowError
        The checksum does not fit in a 64-bit integer.
    TypeError
        `type` is not a class this function restores, or `state` is not a tuple
        or None, or holds a field of the wrong type.
    """
