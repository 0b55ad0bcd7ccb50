"""
PointRGJ / MultiPointRGJ.

RGJ point geometries: GeoJSON Point and MultiPoint geometries with a 2x2
``repulsion`` matrix, the covariance of the risk they spread (a larger
matrix spreads it further); see vorn.field.geometry.base.

Classes
-------
PointRGJ
    One point; its repulsion vectors point from the point to the query.
MultiPointRGJ
    Several points sharing one repulsion; its repulsion vectors point the
    other way, from the query to the nearest member.
"""

from collections.abc import Mapping
from typing import Any, SupportsIndex

import numpy
import numpy.typing

import vorn.field.geometry.base


class PointRGJ(vorn.field.geometry.base.RGJGeometry):
    """
    A single point with its own repulsion matrix.

    A GeoJSON Point plus a 2x2 repulsion matrix R (a covariance: a larger R
    spreads the risk further). The risk of x is exp(-(x - p)^T R^-1 (x - p)).
    """

    def __init__(self, coordinates: numpy.typing.ArrayLike, repulsion: numpy.typing.ArrayLike | None = None, properties: Mapping[str, Any] | None = None, **kwargs: Any) -> None:
        """
        Initialise the point (again, on an existing object).

        Parameters
        ----------
        coordinates : array_like
            The point: one finite (x, y) pair.
        repulsion : array_like or None, optional
            The 2x2 repulsion matrix R, finite, with a positive definite symmetric
            part; None gives the identity.
        properties : mapping or None, optional
            Free properties of the feature; None gives ``{}``.
        **kwargs
            ``type=`` must be "Point" when given; other keywords are ignored.

        Raises
        ------
        ValueError
            Coordinates not one finite pair, a repulsion that is not a positive
            definite 2x2 matrix, or another ``type``.
        numpy.linalg.LinAlgError
            A singular repulsion matrix.
        TypeError
            ``properties`` that is not a mapping, or input that is not numbers.
        """

    RGJType: str = 'Point'

    def repulsion_vector(self, x: numpy.typing.ArrayLike, **kwargs: Any) -> numpy.typing.NDArray[numpy.float64]:
        """
        x minus the point, shape (n, 2); keywords are ignored.

        The vectors point from the geometry towards the query points.

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair; finite.
        **kwargs
            Accepted and ignored (``min_dist_select`` among them: a point has one
            part).

        Returns
        -------
        numpy.ndarray
            (n, 2) float64 vectors x - p.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers.
        TypeError
            x is not numbers, or the point is not set (a bare object).
        """

    def __reduce__(self) -> tuple[Any, ...]:
        """
        The pickling form: (restore function, (type, checksum, None), state), or (restore function, (type, checksum, state)) when every field is None.
        """

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        """
        Restore the fields from a state tuple written by __reduce__, all or nothing.
        """

class MultiPointRGJ(vorn.field.geometry.base.MultiRGJGeometry):
    """
    Several points sharing one repulsion matrix.

    A GeoJSON MultiPoint plus a 2x2 repulsion matrix R (a covariance: a larger
    R spreads the risk further); the risk of x comes from its nearest member.
    Its bbox is its own copy of the points.
    """

    def __init__(self, coordinates: numpy.typing.ArrayLike, repulsion: numpy.typing.ArrayLike | None = None, **kwargs: Any) -> None:
        """
        Initialise the points (again, on an existing object).

        Parameters
        ----------
        coordinates : array_like
            The members: (k, 2) finite rows, k >= 1.
        repulsion : array_like or None, optional
            The 2x2 repulsion matrix R shared by the members, finite, with a
            positive definite symmetric part; None gives the identity.
        **kwargs
            ``properties=`` (a mapping or None: the feature's free properties,
            ``{}`` when None) and ``type=`` (must be "MultiPoint" when given);
            other keywords are ignored.

        Raises
        ------
        ValueError
            Coordinates not (k, 2) finite rows, a repulsion that is not a positive
            definite 2x2 matrix, or another ``type``.
        numpy.linalg.LinAlgError
            A singular repulsion matrix.
        TypeError
            ``properties`` that is not a mapping, or input that is not numbers.
        """

    RGJType: str = 'MultiPoint'

    def repulsion_vector(self, x: numpy.typing.ArrayLike, min_dist_select: bool = True, **kwargs: Any) -> numpy.typing.NDArray[numpy.float64]:
        """
        Nearest member minus x, shape (n, 2); without selection every member minus x, member-major, shape (k*n, 2).

        Note the orientation c - x: from the query point towards the member (the
        opposite of the other geometry types). ``gradient`` does not depend on it.

        Parameters
        ----------
        x : array_like
            Query points, shape (n, 2), or a single (x, y) pair; finite.
        min_dist_select : bool, optional
            True (default): towards the nearest member (under R^-1), one row per
            point. False: towards every member, member-major (the n rows of member
            0 first).
        **kwargs
            Accepted and ignored.

        Returns
        -------
        numpy.ndarray
            (n, 2) float64, or (k * n, 2) without selection.

        Raises
        ------
        ValueError
            x is not (n, 2) finite numbers.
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

def __unpickle_PointRGJ(type: type[PointRGJ], checksum: SupportsIndex, state: tuple[Any, ...] | None) -> PointRGJ:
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

def __unpickle_MultiPointRGJ(type: type[MultiPointRGJ], checksum: SupportsIndex, state: tuple[Any, ...] | None) -> MultiPointRGJ:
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
