"""
Base RGJ geometry types.

An RGJ geometry ("RGeoJSON" geometry) is a GeoJSON geometry -- Point,
MultiPoint, LineString, MultiLineString or GeometryCollection -- with one more
member, ``repulsion``: a 2x2 matrix R that acts as the covariance of the risk
the geometry spreads around itself. The risk at a point x is
``exp(-d2(x))`` with ``d2(x) = (x - c)^T R^-1 (x - c)`` and c the point of the
geometry closest to x under that metric: 1 on the geometry, decaying like a
Gaussian; a larger R spreads the risk further.

Classes
-------
RGJGeometry
    A geometry made of point parts, with its own repulsion matrix; the base of
    every geometry type.
MultiRGJGeometry
    A geometry of several parts sharing one repulsion matrix.
"""

from collections.abc import Mapping
from typing import Any, SupportsIndex

import numpy
import numpy.typing


class RGJGeometry:
    """
    A geometry with its own 2x2 repulsion matrix.

    The base of every RGJ geometry type. A geometry is a set of parts (points
    or straight segments) and a repulsion matrix R, a covariance: distances are
    measured with the metric R^-1, so a larger R spreads the geometry's risk
    further. The risk of a query point x is ``exp(-d2(x))``, d2 the smallest
    squared metric distance from x to a part.

    The matrices derived from R are kept next to it: ``inv_repulsion`` (R^-1,
    the risk metric), ``eye_repulsion`` (the identity, for plain Euclidean
    distances) and ``grad_matrix`` (R^-1 + R^-T, for gradients).

    Notes
    -----
    ``T.__new__(T)`` gives a bare object whose fields are all None; its
    queries raise TypeError until ``__init__`` has run.
    """

    def __init__(self, coordinates: numpy.typing.ArrayLike, repulsion: numpy.typing.ArrayLike | None = None, properties: Mapping[str, Any] | None = None, **kwargs: Any) -> None:
        """
        Initialise the geometry (again, on an existing object).

        Parameters
        ----------
        coordinates : array_like
            The GeoJSON coordinates: one (x, y) pair for RGJGeometry, (k, 2) rows
            (k >= 1) for MultiRGJGeometry. Finite numbers.
        repulsion : array_like or None, optional
            The 2x2 repulsion matrix R, finite, whose symmetric part is positive
            definite; None gives the identity.
        properties : mapping or None, optional
            Free properties of the feature, kept as given; None gives ``{}``.
        **kwargs
            ``type=`` must match the class's RGJType when given (the GeoJSON
            ``type`` member of a feature's geometry); other keywords are ignored.

        Raises
        ------
        ValueError
            Coordinates of the wrong shape or not finite, a repulsion that is not a
            positive definite 2x2 matrix, or a ``type`` of another geometry.
        numpy.linalg.LinAlgError
            A singular repulsion matrix.
        TypeError
            ``properties`` that is not a mapping, or input that is not numbers.

        Notes
        -----
        All or nothing: when an argument is refused the object keeps its fields.
        """

    @property
    def coordinates(self, /) -> numpy.typing.NDArray[numpy.float64] | list[numpy.typing.NDArray[numpy.float64]] | None: ...

    @coordinates.setter
    def coordinates(self, value: numpy.typing.NDArray[numpy.float64] | list[numpy.typing.NDArray[numpy.float64]] | None, /) -> None: ...

    @property
    def repulsion(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @repulsion.setter
    def repulsion(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    @property
    def inv_repulsion(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @inv_repulsion.setter
    def inv_repulsion(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    @property
    def eye_repulsion(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @eye_repulsion.setter
    def eye_repulsion(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    @property
    def grad_matrix(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @grad_matrix.setter
    def grad_matrix(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    @property
    def properties(self, /) -> Mapping[str, Any] | None: ...

    @properties.setter
    def properties(self, value: Mapping[str, Any] | None, /) -> None: ...

    @property
    def bbox(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @bbox.setter
    def bbox(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    def get_dist_matrix(self, scaled: bool = True, inverted: bool = True) -> numpy.typing.NDArray[numpy.float64]:
        """
        The 2x2 metric M of squared distances d.M.d.

        Parameters
        ----------
        scaled : bool, optional
            False selects plain Euclidean distance: ``eye_repulsion`` (the
            identity), whatever ``inverted`` is. Default True.
        inverted : bool, optional
            With ``scaled``: True selects ``inv_repulsion`` (R^-1, the risk metric),
            False ``repulsion`` (R itself). Default True.

        Returns
        -------
        numpy.ndarray
            The stored (2, 2) float64 matrix (not a copy).

        Raises
        ------
        TypeError
            The selected matrix is None (a bare object).
        """

    def squared_dist(self, x: numpy.typing.ArrayLike, scaled: bool = True, inverted: bool = True) -> numpy.typing.NDArray[numpy.float64]:
        """
        Squared distance of every point of x to the geometry, shape (n,).

        The smallest d.M.d over the parts, d = x - c with c the point of the part
        closest to x under M.

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair (one point); finite.
        scaled : bool, optional
            False measures plain Euclidean distance. Default True.
        inverted : bool, optional
            With ``scaled``: True measures with R^-1 (the risk metric), False with
            R. Default True.

        Returns
        -------
        numpy.ndarray
            (n,) float64 squared distances.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers.
        TypeError
            x is not numbers, or a field the query needs is None (a bare object).
        """

    def eval(self, x: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]:
        """
        Risk exp(-squared_dist(x)) of every point of x, shape (n,).

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair (one point); finite.

        Returns
        -------
        numpy.ndarray
            (n,) float64 risks in [0, 1]; 1 on the geometry.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers.
        TypeError
            x is not numbers, or a field the query needs is None (a bare object).

        Notes
        -----
        A Python subclass that overrides ``squared_dist`` is asked for its own
        distances.
        """

    def contact_point(self, x: numpy.typing.ArrayLike, min_dist_select: bool = True) -> numpy.typing.NDArray[numpy.float64]:
        """
        Closest point of the geometry to every point of x.

        Closest under the risk metric R^-1.

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair (one point); finite.
        min_dist_select : bool, optional
            True (default): the closest point of the nearest part, one row per
            point. False: the closest point of every part, one row per part and
            point, part-major (the n rows of part 0 first).

        Returns
        -------
        numpy.ndarray
            (n, 2) float64, or (k * n, 2) for k parts without selection.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers.
        TypeError
            x is not numbers, or a field the query needs is None (a bare object).
        """

    def repulsion_vector(self, x: numpy.typing.ArrayLike, min_dist_select: bool = True, **kwargs: Any) -> numpy.typing.NDArray[numpy.float64]:
        """
        x minus the closest point of the geometry.

        The vector x - c points from the geometry towards the query point.

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair (one point); finite.
        min_dist_select : bool, optional
            True (default): the vector to the nearest part, one row per point.
            False: the vector to every part, part-major, shape (k * n, 2).
        **kwargs
            Accepted and ignored (the field passes its own options).

        Returns
        -------
        numpy.ndarray
            (n, 2) float64, or (k * n, 2) without selection.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers.
        TypeError
            x is not numbers, or a field the query needs is None (a bare object).
        """

    def gradient(self, x: numpy.typing.ArrayLike, min_dist_select: bool = True) -> numpy.typing.NDArray[numpy.float64]:
        """
        Gradient of the risk at every point of x, shape (n, 2).

        ``-eval(x) * grad_matrix @ (x - c)`` with c the contact point; this is the
        exact gradient of the risk (it points uphill, towards the geometry).

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair (one point); finite.
        min_dist_select : bool, optional
            Accepted for compatibility and without effect: the risk depends on the
            nearest part only.

        Returns
        -------
        numpy.ndarray
            (n, 2) float64 gradients.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers.
        TypeError
            x is not numbers, or a field the query needs is None (a bare object).
        """

    def in_bbox(self, point: numpy.typing.ArrayLike) -> bool:
        """
        Whether the point lies in the closed box spanned by the rows of bbox.

        Parameters
        ----------
        point : array_like
            One (x, y) pair (or a (1, 2) row), finite.

        Returns
        -------
        bool
            True when min(bbox) <= point <= max(bbox) in both coordinates.

        Raises
        ------
        ValueError
            point is not one finite (x, y) pair, or bbox is not (x, y) rows.
        TypeError
            bbox is None (a bare object).
        """

    def set_repulsion(self, new_repulsion: numpy.typing.ArrayLike | None) -> None:
        """
        Replace the repulsion matrix and the matrices derived from it.

        Parameters
        ----------
        new_repulsion : array_like or None
            The new 2x2 matrix R (None: the identity); inv_repulsion, eye_repulsion
            and grad_matrix are recomputed.

        Raises
        ------
        ValueError
            Not a finite 2x2 matrix, or its symmetric part is not positive definite.
        numpy.linalg.LinAlgError
            A singular matrix.

        Notes
        -----
        On error nothing changes.
        """

    def set_coordinates(self, new_coords: numpy.typing.ArrayLike) -> None:
        """
        Replace the coordinates and what derives from them.

        Parameters
        ----------
        new_coords : array_like
            New coordinates of the same form as the constructor's; bbox (and the
            segment tables of a line string) are recomputed.

        Raises
        ------
        ValueError
            Coordinates of the wrong shape or not finite.

        Notes
        -----
        On error nothing changes.
        """

    def get_center_point(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Centre of the bounding box.

        Returns
        -------
        numpy.ndarray
            (2,) float64: the middle of the box spanned by the rows of bbox.

        Raises
        ------
        TypeError
            bbox is None (a bare object).
        """

    def toRGeoJSON(self) -> dict[str, Any]:
        """
        The geometry as an RGeoJSON Feature of plain JSON data.

        Returns
        -------
        dict
            ``{"type": "Feature", "properties": ..., "geometry": {"type": RGJType,
            "coordinates": ..., "repulsion": ...}}`` of lists and floats, ready for
            ``json.dumps``; building the type from ``geometry`` with
            ``properties=`` gives back an equal geometry.

        Raises
        ------
        TypeError
            The type has no RGJType, or a field is None (a bare object).
        """

    def __repr__(self) -> str:
        """
        A short description: type, parts and repulsion.

        Returns
        -------
        str
            E.g. ``PointRGJ((1.0, 2.0), repulsion=[[1, 0], [0, 1]])``;
            ``PointRGJ(not initialised)`` for a bare object. Never raises.
        """

    def __reduce__(self) -> tuple[Any, ...]:
        """
        The pickling form: (restore function, (type, checksum, None), state), or (restore function, (type, checksum, state)) when every field is None.
        """

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        """
        Restore the fields from a state tuple written by __reduce__, all or nothing.
        """

class MultiRGJGeometry(RGJGeometry):
    """
    A geometry of several parts sharing one repulsion matrix.

    Its coordinates are k >= 1 rows of (x, y), each row a point part; bbox is
    the box of the rows.
    """

    def __init__(self, coordinates: numpy.typing.ArrayLike, repulsion: numpy.typing.ArrayLike | None = None, properties: Mapping[str, Any] | None = None, **kwargs: Any) -> None:
        """
        Initialise the geometry (again, on an existing object).

        Parameters
        ----------
        coordinates : array_like
            The GeoJSON coordinates: one (x, y) pair for RGJGeometry, (k, 2) rows
            (k >= 1) for MultiRGJGeometry. Finite numbers.
        repulsion : array_like or None, optional
            The 2x2 repulsion matrix R, finite, whose symmetric part is positive
            definite; None gives the identity.
        properties : mapping or None, optional
            Free properties of the feature, kept as given; None gives ``{}``.
        **kwargs
            ``type=`` must match the class's RGJType when given (the GeoJSON
            ``type`` member of a feature's geometry); other keywords are ignored.

        Raises
        ------
        ValueError
            Coordinates of the wrong shape or not finite, a repulsion that is not a
            positive definite 2x2 matrix, or a ``type`` of another geometry.
        numpy.linalg.LinAlgError
            A singular repulsion matrix.
        TypeError
            ``properties`` that is not a mapping, or input that is not numbers.

        Notes
        -----
        All or nothing: when an argument is refused the object keeps its fields.
        """

    def __reduce__(self) -> tuple[Any, ...]:
        """
        The pickling form: (restore function, (type, checksum, None), state), or (restore function, (type, checksum, state)) when every field is None.
        """

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        """
        Restore the fields from a state tuple written by __reduce__, all or nothing.
        """

def __unpickle_RGJGeometry(type: type[RGJGeometry], checksum: SupportsIndex, state: tuple[Any, ...] | None) -> RGJGeometry:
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

def __unpickle_MultiRGJGeometry(type: type[MultiRGJGeometry], checksum: SupportsIndex, state: tuple[Any, ...] | None) -> MultiRGJGeometry:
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
