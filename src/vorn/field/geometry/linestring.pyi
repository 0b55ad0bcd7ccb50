"""
LineStringRGJ / MultiLineStringRGJ.

RGJ line geometries: GeoJSON LineString and MultiLineString geometries with
a 2x2 ``repulsion`` matrix, the covariance of the risk they spread (a
larger matrix spreads it further); see vorn.field.geometry.base. Their
parts are the straight segments between consecutive vertices.
"""

from collections.abc import Iterable, Mapping
from typing import Any, SupportsIndex

import numpy
import numpy.typing

import vorn.field.geometry.base


class LineStringRGJ(vorn.field.geometry.base.MultiRGJGeometry):
    """
    An open polyline with its own repulsion matrix.

    A GeoJSON LineString plus a 2x2 repulsion matrix R (a covariance: a larger
    R spreads the risk further). Its parts are the segments between
    consecutive vertices, kept as tables (points_in_line_pair, _p1, _v,
    _v_dot_v, lines_n) rebuilt whenever the coordinates change; a line of one
    vertex is measured as a point at that vertex.
    """

    def __init__(self, coordinates: numpy.typing.ArrayLike, repulsion: numpy.typing.ArrayLike | None = None, **kwargs: Any) -> None:
        """
        Initialise the polyline (again, on an existing object).

        Parameters
        ----------
        coordinates : array_like
            The vertices: (m, 2) finite rows, m >= 1.
        repulsion : array_like or None, optional
            The 2x2 repulsion matrix R, finite, with a positive definite symmetric
            part; None gives the identity.
        **kwargs
            ``properties=`` (a mapping or None: the feature's free properties,
            ``{}`` when None) and ``type=`` (must be "LineString" when given);
            other keywords are ignored.

        Raises
        ------
        ValueError
            Vertices not (m, 2) finite rows (or a segment longer than the largest
            float), a repulsion that is not a positive definite 2x2 matrix, or
            another ``type``.
        numpy.linalg.LinAlgError
            A singular repulsion matrix.
        TypeError
            ``properties`` that is not a mapping, or input that is not numbers.
        """

    RGJType: str = 'LineString'

    @property
    def points_in_line_pair(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @points_in_line_pair.setter
    def points_in_line_pair(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    @property
    def _p1(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @_p1.setter
    def _p1(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    @property
    def _v(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @_v.setter
    def _v(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    @property
    def _v_dot_v(self, /) -> numpy.typing.NDArray[numpy.float64] | None: ...

    @_v_dot_v.setter
    def _v_dot_v(self, value: numpy.typing.NDArray[numpy.float64] | None, /) -> None: ...

    @property
    def lines_n(self, /) -> int: ...

    @lines_n.setter
    def lines_n(self, value: int, /) -> None: ...

    def _build_segments(self) -> None:
        """
        Rebuild the segment tables from the coordinates.

        Raises
        ------
        ValueError
            The coordinates are not finite (m, 2) rows.
        TypeError
            The coordinates are None (a bare object).
        """

    def repulsion_vector(self, x: numpy.typing.ArrayLike, min_dist_select: bool = True, **kwargs: Any) -> numpy.typing.NDArray[numpy.float64]:
        """
        x minus the closest point of the nearest segment (metric distance), shape (n, 2); without selection one row per segment and point, segment-major.

        The vectors point from the line towards the query points; closest and
        nearest are measured with R^-1.

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair; finite.
        min_dist_select : bool, optional
            True (default): the vector from the nearest segment, one row per
            point. False: from every segment, segment-major, shape (L * n, 2).
        **kwargs
            Accepted and ignored.

        Returns
        -------
        numpy.ndarray
            (n, 2) float64, or (L * n, 2) without selection.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers, or the segment tables do not match
            lines_n.
        TypeError
            x is not numbers, or a field is None (a bare object).
        """

    def __reduce__(self) -> tuple[Any, ...]:
        """
        The pickling form: (restore function, (type, checksum, None), state), or (restore function, (type, checksum, state)) when every field is None.
        """

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        """
        Restore the fields from a state tuple written by __reduce__, all or nothing.
        """

class MultiLineStringRGJ(LineStringRGJ):
    """
    Several polylines sharing one repulsion matrix.

    A GeoJSON MultiLineString plus a 2x2 repulsion matrix R (a covariance: a
    larger R spreads the risk further). Its coordinates are a list of (m, 2)
    arrays; bbox stacks one [min, max] pair of rows per polyline; no segment
    joins one polyline to the next.
    """

    def __init__(self, coordinates: Iterable[numpy.typing.ArrayLike], repulsion: numpy.typing.ArrayLike | None = None, properties: Mapping[str, Any] | None = None, optional_dim: SupportsIndex = 2, **kwargs: Any) -> None:
        """
        Initialise the polylines (again, on an existing object).

        Parameters
        ----------
        coordinates : iterable of array_like
            The polylines, at least one, each (m, 2) finite rows with m >= 1.
        repulsion : array_like or None, optional
            The 2x2 repulsion matrix R, finite, with a positive definite symmetric
            part; None gives the identity.
        properties : mapping or None, optional
            Free properties of the feature; None gives ``{}``.
        optional_dim : int, optional
            The dimension of the coordinates; only 2 (plane geometries) is
            supported.
        **kwargs
            ``type=`` must be "MultiLineString" when given; other keywords are
            ignored.

        Raises
        ------
        ValueError
            No polyline, a polyline that is not finite (m, 2) rows, optional_dim
            other than 2, a repulsion that is not a positive definite 2x2 matrix,
            or another ``type``.
        numpy.linalg.LinAlgError
            A singular repulsion matrix.
        TypeError
            coordinates that is not a list of polylines, or ``properties`` that is
            not a mapping.
        """

    RGJType: str = 'MultiLineString'

    def __reduce__(self) -> tuple[Any, ...]:
        """
        The pickling form: (restore function, (type, checksum, None), state), or (restore function, (type, checksum, state)) when every field is None.
        """

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        """
        Restore the fields from a state tuple written by __reduce__, all or nothing.
        """

def __unpickle_LineStringRGJ(type: type[LineStringRGJ], checksum: SupportsIndex, state: tuple[Any, ...] | None) -> LineStringRGJ:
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

def __unpickle_MultiLineStringRGJ(type: type[MultiLineStringRGJ], checksum: SupportsIndex, state: tuple[Any, ...] | None) -> MultiLineStringRGJ:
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
