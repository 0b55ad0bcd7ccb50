"""The risk field PerilMap."""

import collections
from collections.abc import Callable, Iterable, Iterator, Mapping
import types
from typing import (
    Any,
    Literal,
    SupportsFloat,
    SupportsIndex,
    SupportsInt,
    overload
)

import numpy
from numpy import float64, integer, intp
import numpy.typing
from numpy.typing import ArrayLike, NDArray

import vorn.field.geometry.base
from vorn.field.geometry.base import RGJGeometry
import vorn.field.quadtree


class PerilMap:
    """
    PerilMap: a collection of RGJ geometries with optional automatic quad
    decomposition.

        PerilMap(rgjs)                                  # no quadtree -- straight loop over self.rgjs
        PerilMap(rgjs, minimum_cell_size=2.0)            # quadtree built with an explicit minimum cell size
        PerilMap(rgjs, minimum_cell_size=...)            # quadtree built with an auto-picked minimum cell size

    When `minimum_cell_size` is None (the default), every method loops
    directly over `self.rgjs`. Otherwise a quadtree is built and queries are
    routed through it to only consider RGJs relevant to each query
    point/region -- pass a float for an explicit minimum cell size, or `...`
    (Ellipsis) to have QuadTree pick one from the field's own size.

    Parameters
    ----------
    rgjs : iterable of RGJGeometry or dict, optional
        The geometries, or their RGeoJSON dictionaries (see Notes).
    center_point : array_like, optional
        A fixed centre (x, y). None: the centre follows the box of the
        geometries (automatic centring, see `reload_center_point`).
    size : float or array_like, optional
        The field's (width, height); a number gives a square.
    properties : iterable of dict, optional
        One properties dictionary per RGeoJSON dictionary of `rgjs`.
    extra_info : mapping, optional
        Extra members of the exported document (`toRGeoJSON`).
    minimum_cell_size : float or Ellipsis, optional
        The quadtree's smallest cell side; None: no quadtree.
    maximum_cell_size : float, default inf
        Cells larger than this always split.
    risk_epsilon : float, default 0.01
        The smallest risk the quadtree keeps track of.
    conservative_tol : float, default 0.05
        The error bound of the cheaper, non-conservative listing test.
    conservative : bool, default False
        Build the quadtree with the guaranteed test (no geometry missed).

    Notes
    -----
    RGJ (RGeoJSON) is GeoJSON with a repulsion: a geometry dictionary such as
    ``{"type": "Point", "coordinates": [x, y], "repulsion": [[1, 0], [0, 1]]}``
    (or a GeoJSON Feature holding one) whose 2x2 `repulsion` matrix R spreads
    its risk like a covariance. A geometry's risk at x is exp(-d2(x)), d2 the
    squared distance to it under R^-1; it is 1 on the geometry. The field's
    risk is the largest risk of its geometries.

    Queries take one of two routes. Without a quadtree, or when a selection
    `filted_idx` is given (geometry indexes, in the given order), the
    geometries are consulted directly. With a quadtree and no selection, each
    point is answered with the geometries its cell lists: the deepest cell, at
    most `max_depth` levels below the root, that lists any (the defaults of
    `max_depth` differ by method). The two routes agree within
    `risk_epsilon`. Vector queries (`repulsion_vectors`, `contact_points`)
    stack their rows group by group of points sharing a cell, and `gradient`
    sums over the cell's geometries.

    Examples
    --------
    >>> from vorn.field.perilmap import PerilMap
    >>> field = PerilMap([{"type": "Point", "coordinates": [0.0, 0.0]}])
    >>> field.eval([[0.0, 0.0], [1.0, 0.0]]).round(4)
    array([1.    , 0.3679])
    """

    def __init__(self, rgjs: Iterable[vorn.field.geometry.base.RGJGeometry | dict[str, Any]] | None = None, center_point: numpy.typing.ArrayLike | None = None, size: numpy.typing.ArrayLike | None = None, properties: Iterable[dict[str, Any] | None] | None = None, extra_info: Mapping[str, Any] | None = None, minimum_cell_size: SupportsFloat | types.EllipsisType | None = None, maximum_cell_size: SupportsFloat | None = float("inf"), risk_epsilon: SupportsFloat = 0.01, conservative_tol: SupportsFloat = 0.05, conservative: bool = False) -> None:
        """
        Build the field from geometries or RGeoJSON dictionaries.

        Parameters
        ----------
        rgjs : iterable of RGJGeometry or dict, optional
            The geometries, or RGeoJSON dictionaries (a geometry dictionary with
            "type", "coordinates" and optionally "repulsion", or a GeoJSON Feature
            holding one). None: an empty field.
        center_point : array_like, optional
            A fixed centre (x, y); `size` then defaults to the square reaching
            the farthest box corner. None: automatic centring, the centre of the
            box of the geometries, and `size` defaults to the square of its
            longer side.
        size : float or array_like, optional
            The field's (width, height); a number gives a square.
        properties : iterable of dict, optional
            One properties dictionary per entry of `rgjs`, used when `rgjs` holds
            dictionaries (ignored when its first entry is a geometry). A Feature's
            own properties are used when this is None.
        extra_info : mapping, optional
            Extra members of the exported document (`toRGeoJSON`); None: {}.
        minimum_cell_size : float or Ellipsis, optional
            None (the default) builds no quadtree. A number builds one with that
            smallest cell side; `...` (Ellipsis) lets the tree choose the minimum
            cell size from the field size.
        maximum_cell_size : float, default inf
            Cells larger than this always split.
        risk_epsilon : float, default 0.01
            The smallest risk the quadtree keeps track of; quadtree answers differ
            from direct ones by at most this much.
        conservative_tol : float, default 0.05
            The error bound of the cheaper listing test used when `conservative`
            is False.
        conservative : bool, default False
            Build the quadtree with the guaranteed test (no geometry is missed).

        Raises
        ------
        TypeError
            When `rgjs` is not iterable, or a Feature's properties are given twice.
        ValueError
            When `properties` and `rgjs` differ in length, an entry is neither a
            geometry nor a dictionary of a known "type", or a geometry is invalid.
        """

    @property
    def rgjs(self, /) -> list[vorn.field.geometry.base.RGJGeometry] | None: ...

    @rgjs.setter
    def rgjs(self, value: list[vorn.field.geometry.base.RGJGeometry] | None, /) -> None: ...

    @property
    def center_point(self, /) -> numpy.typing.ArrayLike | None: ...

    @center_point.setter
    def center_point(self, value: numpy.typing.ArrayLike | None, /) -> None: ...

    @property
    def size(self, /) -> numpy.typing.NDArray[Any] | None: ...

    @size.setter
    def size(self, value: numpy.typing.ArrayLike | None, /) -> None: ...

    @property
    def bbox(self, /) -> numpy.typing.NDArray[Any] | None: ...

    @bbox.setter
    def bbox(self, value: numpy.typing.ArrayLike | None, /) -> None: ...

    @property
    def extra_info(self, /) -> Mapping[str, Any] | None: ...

    @extra_info.setter
    def extra_info(self, value: Mapping[str, Any] | None, /) -> None: ...

    @property
    def quadtree(self, /) -> vorn.field.quadtree.QuadTree | None: ...

    @quadtree.setter
    def quadtree(self, value: vorn.field.quadtree.QuadTree | None, /) -> None: ...

    @property
    def minimum_cell_size(self, /) -> SupportsFloat | types.EllipsisType | None: ...

    @minimum_cell_size.setter
    def minimum_cell_size(self, value: SupportsFloat | types.EllipsisType | None, /) -> None: ...

    @property
    def maximum_cell_size(self, /) -> SupportsFloat | None: ...

    @maximum_cell_size.setter
    def maximum_cell_size(self, value: SupportsFloat | None, /) -> None: ...

    @property
    def risk_epsilon(self, /) -> float: ...

    @risk_epsilon.setter
    def risk_epsilon(self, value: SupportsFloat, /) -> None: ...

    @property
    def conservative_tol(self, /) -> float: ...

    @conservative_tol.setter
    def conservative_tol(self, value: SupportsFloat, /) -> None: ...

    @property
    def conservative(self, /) -> bool: ...

    @conservative.setter
    def conservative(self, value: bool, /) -> None: ...

    def __repr__(self) -> str:
        """
        A one-line summary: geometries by type, extent, quadtree depth.

        Returns
        -------
        str
        """

    def __len__(self) -> int:
        """
        The number of geometries.

        Returns
        -------
        int

        Raises
        ------
        TypeError
            When the field's `rgjs` is None.
        """

    def __iter__(self) -> Iterator[vorn.field.geometry.base.RGJGeometry]:
        """
        A fresh iterator over the geometries.

        It also resets the field's own cursor, so that `next(field)` starts again
        from the first geometry.

        Returns
        -------
        iterator of RGJGeometry

        Raises
        ------
        TypeError
            When the field's `rgjs` is None.
        """

    def __next__(self) -> vorn.field.geometry.base.RGJGeometry:
        """
        The geometry at the field's own cursor, which then advances.

        Returns
        -------
        RGJGeometry

        Raises
        ------
        StopIteration
            Past the last geometry.
        """

    @overload
    def __getitem__(self, key: int | integer[Any]) -> RGJGeometry:
        """
        Geometry by index, or a list of geometries by indexes.

        Parameters
        ----------
        key : int or iterable of int
            One index (Python list rules) or several (each converted with int()).

        Returns
        -------
        RGJGeometry or list of RGJGeometry
            The geometry, or the list of them in the order of `key`. Any other key
            (a slice, say) gives a warning and None.

        Raises
        ------
        IndexError
            When an index is out of range.
        """
    @overload
    def __getitem__(self, key: Iterable[SupportsInt]) -> list[RGJGeometry]: ...
    @overload
    def __getitem__(self, key: slice) -> None: ...

    def reload_bbox(self) -> numpy.typing.NDArray[Any]:
        """
        Recompute bbox from the geometries and return it.

        Returns
        -------
        numpy.ndarray, shape (2, 2)
            [[x_min, y_min], [x_max, y_max]] over the boxes of all geometries; a
            2x2 object array of None for a field without geometries. The centre is
            left as it is.

        Raises
        ------
        TypeError
            When the field's `rgjs` is None.
        ValueError
            When a geometry's bbox is not finite (x, y) rows.
        """

    @overload
    def __calculate_center_point__(self, suggest_size: Literal[False] = False) -> NDArray[Any]:
        """
        Centre of bbox; with suggest_size the pair (centre, box width and height).

        Parameters
        ----------
        suggest_size : bool, default False
            Also return the box's (width, height).

        Returns
        -------
        numpy.ndarray or tuple of numpy.ndarray
            (bbox[0] + bbox[1]) / 2, or the pair (that, bbox[1] - bbox[0]).

        Raises
        ------
        TypeError
            When the field's `bbox` is None.
        """
    @overload
    def __calculate_center_point__(self, suggest_size: Literal[True]) -> tuple[NDArray[Any], NDArray[Any]]: ...
    @overload
    def __calculate_center_point__(self, suggest_size: bool = False) -> NDArray[Any] | tuple[NDArray[Any], NDArray[Any]]: ...

    def reload_center_point(self, toggle: bool = True, recal_size: bool = False) -> numpy.typing.ArrayLike | None:
        """
        Switch automatic centring on or off; when on, recompute the centre now.

        While it is on, every edit that refreshes the box also moves the centre to
        the box's centre.

        Parameters
        ----------
        toggle : bool, default True
            Turn automatic centring on (True) or off (False).
        recal_size : bool, default False
            When turning it on, also set `size` to the square of the box's longer
            side.

        Returns
        -------
        array_like or None
            The field's `center_point` (left as it was for a field without
            geometries or when turning centring off).

        Raises
        ------
        TypeError
            When the field's `bbox` is None.
        """

    def set_bbox(self, x_min: SupportsFloat, y_min: SupportsFloat, x_max: SupportsFloat, y_max: SupportsFloat) -> None:
        """
        Set bbox, and the centre and size that follow from it.

        The quadtree is not rebuilt.

        Parameters
        ----------
        x_min, y_min, x_max, y_max : float
            The corners of the box.

        Returns
        -------
        None
        """

    def get_extent(self, margin: SupportsFloat = 0.0) -> list[float]:
        """
        The rectangle of `size` around the centre, widened by margin.

        Parameters
        ----------
        margin : float, default 0.0
            Added on every side.

        Returns
        -------
        list of float
            [x_min, x_max, y_min, y_max].

        Raises
        ------
        TypeError
            When `size` or `center_point` is None.
        ValueError
            When `size` is not two numbers or `center_point` not one (x, y) pair.
        """

    def set_all_repulsion(self, new_repulsion: numpy.typing.ArrayLike) -> None:
        """
        Give every geometry the same repulsion matrix.

        The quadtree, when there is one, is rebuilt. All or nothing: when a
        geometry refuses the matrix or the rebuild fails, every geometry keeps its
        former repulsion.

        Parameters
        ----------
        new_repulsion : array_like, shape (2, 2)
            A finite matrix whose symmetric part is positive definite.

        Returns
        -------
        None

        Raises
        ------
        ValueError
            When the matrix is not a valid repulsion.
        numpy.linalg.LinAlgError
            When it is singular.
        """

    def _new_rgj(self, rgj: vorn.field.geometry.base.RGJGeometry | dict[str, Any], properties: Any | None = None, **kwargs: Any) -> vorn.field.geometry.base.RGJGeometry:
        """
        The geometry an RGJGeometry or RGeoJSON dictionary stands for.

        The field is not changed.

        Parameters
        ----------
        rgj : RGJGeometry or dict
            A geometry (returned as it is), an RGeoJSON geometry dictionary (its
            "type" names the class, its other members are the keyword arguments),
            or a GeoJSON Feature holding one.
        properties : dict, optional
            The geometry's properties (a Feature's own properties when None).
        **kwargs
            Further keyword arguments of the geometry's class.

        Returns
        -------
        RGJGeometry

        Raises
        ------
        ValueError
            When `rgj` is neither a geometry nor a dictionary with a known "type".
        TypeError
            When an argument is given twice (in the dictionary and as an argument).
        """

    def addRGJ(self, rgj: vorn.field.geometry.base.RGJGeometry | dict[str, Any], properties: Any | None = None, reload_bbox: bool = True, _skip_quad: bool = False, **kwargs: Any) -> list[int] | numpy.typing.NDArray[numpy.intp]:
        """
        Add one geometry (or RGeoJSON dictionary); returns its index.

        With a quadtree the geometry is merged into the tree on the tree's own
        grid (its `conservative` flag is cleared, with a warning when it was
        set). All or nothing: when a step fails the field is as it was.

        Parameters
        ----------
        rgj : RGJGeometry or dict
            The geometry, or its RGeoJSON dictionary (see `_new_rgj`).
        properties : dict, optional
            The geometry's properties, for a dictionary `rgj`.
        reload_bbox : bool, default True
            Recompute `bbox` (and, with automatic centring, the centre).
        _skip_quad : bool, default False
            Internal: append without updating the quadtree.
        **kwargs
            Further keyword arguments of the geometry's class.

        Returns
        -------
        list of int or numpy.ndarray of intp
            The new index, as a one-element list; an integer array when the
            quadtree took part.

        Raises
        ------
        ValueError, TypeError
            As `_new_rgj`, or when the field's `rgjs` is not a list.
        """

    def addField(self, new_field: Iterable[vorn.field.geometry.base.RGJGeometry | dict[str, Any]], reload_bbox: bool = True) -> numpy.typing.NDArray[numpy.intp]:
        """
        Add every geometry of another field or sequence; returns their indexes.

        Adding a field to itself adds each geometry once. With a quadtree the new
        geometries are merged into the tree on the tree's own grid, so that it
        answers as a fresh build would inside its extent (its `conservative` flag
        is cleared, with a warning when it was set). All or nothing.

        Parameters
        ----------
        new_field : PerilMap or iterable of RGJGeometry or dict
            The geometries to add, or their RGeoJSON dictionaries.
        reload_bbox : bool, default True
            Recompute `bbox` (and, with automatic centring, the centre).

        Returns
        -------
        numpy.ndarray of intp
            The indexes of the added geometries.

        Raises
        ------
        ValueError, TypeError
            As `_new_rgj`, or when the field's `rgjs` is not a list.
        """

    def _build_quadtree(self) -> None:
        """
        Build the quadtree from the field's current settings.

        The tree is built with `minimum_cell_size`, `maximum_cell_size`,
        `risk_epsilon`, `conservative_tol` and `conservative`, and stored in
        `quadtree`.

        Returns
        -------
        None

        Raises
        ------
        TypeError
            When the field's `rgjs` is None.
        """

    def enable_quadtree(self, minimum_cell_size: SupportsFloat | types.EllipsisType | None = ..., maximum_cell_size: SupportsFloat | None = float("inf"), risk_epsilon: SupportsFloat = 0.01, conservative_tol: SupportsFloat = 0.05, conservative: bool = False) -> None:
        """
        Build (or rebuild) the quadtree for this field.

        The settings are stored and the tree built; when the build fails, the
        settings and the former tree are kept.

        Parameters
        ----------
        minimum_cell_size : float or Ellipsis, default Ellipsis
            The smallest cell side; `...` (Ellipsis) lets the tree choose the
            minimum cell size from the field size (None is taken as Ellipsis).
        maximum_cell_size : float, default inf
            Cells larger than this always split.
        risk_epsilon : float, default 0.01
            A cell lists a geometry when its risk can reach this value in the
            cell; quadtree answers differ from direct ones by at most this much.
        conservative_tol : float, default 0.05
            The error bound of the cheaper listing test (conservative=False).
        conservative : bool, default False
            Use the guaranteed listing test (no geometry is ever missed).

        Returns
        -------
        None

        Raises
        ------
        ValueError, TypeError
            When a setting cannot be converted or the tree cannot be built.
        """

    def disable_quadtree(self) -> None:
        """
        Drop the quadtree; queries loop over all geometries.

        Sets `quadtree` and `minimum_cell_size` to None.

        Returns
        -------
        None
        """

    def eval(self, points: numpy.typing.ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, max_depth: SupportsIndex | None = 2) -> numpy.typing.NDArray[numpy.float64]:
        """
        Risk at every point: the largest risk any consulted geometry gives it, shape (n,).

        A geometry's risk is exp(-d2), d2 the squared distance under its inverse
        repulsion. A point that no consulted geometry reaches has risk 0.

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        max_depth : int or None, default 2
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        numpy.ndarray of float64, shape (n,)

        Raises
        ------
        ValueError, TypeError
            When `points` is not an (n, 2) array of numbers.
        IndexError
            When an index is out of range for the field.
        TypeError, ValueError
            On the quadtree route, when `max_depth` is not an integer >= 0.
        """

    def __call__(self, points: numpy.typing.ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, max_depth: SupportsIndex | None = 2) -> numpy.typing.NDArray[numpy.float64]:
        """
        Risk at every point: the largest risk any consulted geometry gives it, shape (n,).

        A geometry's risk is exp(-d2), d2 the squared distance under its inverse
        repulsion. A point that no consulted geometry reaches has risk 0.

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        max_depth : int or None, default 2
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        numpy.ndarray of float64, shape (n,)

        Raises
        ------
        ValueError, TypeError
            When `points` is not an (n, 2) array of numbers.
        IndexError
            When an index is out of range for the field.
        TypeError, ValueError
            On the quadtree route, when `max_depth` is not an integer >= 0.
        """

    def eval_per(self, points: numpy.typing.ArrayLike, idxs: Iterable[SupportsIndex] | None = None) -> numpy.typing.NDArray[numpy.float64]:
        """
        Risk of point k under geometry idxs[k], shape (n,).

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        idxs : iterable of int
            One geometry index per point (required).

        Returns
        -------
        numpy.ndarray of float64, shape (n,)

        Raises
        ------
        TypeError
            When `idxs` is None or holds something that is not an integer.
        RuntimeError
            When `idxs` and `points` differ in length.
        ValueError, TypeError
            When `points` is not an (n, 2) array of numbers.
        IndexError
            When an index is out of range for the field.
        """

    @overload
    def squared_dist(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, scaled: bool = True, inverted: bool = True, return_reference: Literal[False] = False, max_depth: SupportsIndex | None = 2) -> NDArray[float64]:
        """
        Squared distance of every point to the nearest consulted geometry.

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        scaled : bool, default True
            Measure with the geometries' repulsion metric; False measures plain
            Euclidean distance.
        inverted : bool, default True
            With `scaled`, measure with the inverse repulsion R^-1 (the metric of
            the risk); False measures with R itself.
        return_reference : bool, default False
            Also return the index of the nearest geometry of every point.
        max_depth : int or None, default 2
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        numpy.ndarray of float64, shape (n,), or tuple
            The distances; with `return_reference` the pair (distances,
            references). A reference is a geometry index as `filted_idx` wrote it
            (ties go to the earlier one; on the quadtree route to the lower index,
            and a point whose cell lists nothing gets +inf and reference 0). A
            field without geometries warns and gives +inf, with references -1.0
            (floats).

        Raises
        ------
        ValueError
            When `filted_idx` is empty.
        ValueError, TypeError
            When `points` is not an (n, 2) array of numbers.
        IndexError
            When an index is out of range for the field.
        TypeError, ValueError
            On the quadtree route, when `max_depth` is not an integer >= 0.
        """
    @overload
    def squared_dist(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, scaled: bool = True, inverted: bool = True, *, return_reference: Literal[True], max_depth: SupportsIndex | None = 2) -> tuple[NDArray[float64], NDArray[intp | float64]]: ...
    @overload
    def squared_dist(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None, scaled: bool, inverted: bool, return_reference: Literal[True], max_depth: SupportsIndex | None = 2) -> tuple[NDArray[float64], NDArray[intp | float64]]: ...
    @overload
    def squared_dist(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, scaled: bool = True, inverted: bool = True, return_reference: bool = False, max_depth: SupportsIndex | None = 2) -> NDArray[float64] | tuple[NDArray[float64], NDArray[intp | float64]]: ...

    def squared_dist_list(self, points: numpy.typing.ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, scaled: bool = True, inverted: bool = True, max_depth: SupportsIndex | None = 3) -> numpy.typing.NDArray[numpy.float64]:
        """
        Squared distances of every point to every consulted geometry.

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        scaled : bool, default True
            Measure with the geometries' repulsion metric; False measures plain
            Euclidean distance.
        inverted : bool, default True
            With `scaled`, measure with the inverse repulsion R^-1 (the metric of
            the risk); False measures with R itself.
        max_depth : int or None, default 3
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        numpy.ndarray of float64
            Directly, shape (n, k): column j belongs to the j-th consulted
            geometry (an empty selection or field warns and gives shape (n, 0)).
            On the quadtree route, shape (n, G) for the field's G geometries, +inf
            where a point's cell does not list the geometry (a field without
            geometries warns and gives one column of +inf).

        Raises
        ------
        ValueError, TypeError
            When `points` is not an (n, 2) array of numbers.
        IndexError
            When an index is out of range for the field.
        TypeError, ValueError
            On the quadtree route, when `max_depth` is not an integer >= 0.
        """

    def squared_dist_per(self, points: numpy.typing.ArrayLike, idxs: Iterable[SupportsIndex] | None = None, scaled: bool = True, inverted: bool = True) -> numpy.typing.NDArray[numpy.float64]:
        """
        Squared distance of point k to geometry idxs[k], shape (n,).

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        idxs : iterable of int
            One geometry index per point. When the count differs (and is not 0) a
            warning is issued and point k is measured to geometry k.
        scaled : bool, default True
            Measure with the geometries' repulsion metric; False measures plain
            Euclidean distance.
        inverted : bool, default True
            With `scaled`, measure with the inverse repulsion R^-1 (the metric of
            the risk); False measures with R itself.

        Returns
        -------
        numpy.ndarray of float64, shape (n,)

        Raises
        ------
        RuntimeError
            When `idxs` is None or empty.
        ValueError, TypeError
            When `points` is not an (n, 2) array of numbers.
        IndexError
            When an index is out of range for the field.
        """

    def _PerilMap__group_points_by_quads_with_rgjs(self, points: numpy.typing.ArrayLike, max_depth: SupportsIndex | None = 3) -> tuple[list[vorn.field.quadtree.QuadNode], collections.defaultdict[int, list[int]]]:
        """
        (unique_quads, quad_to_point_indices): the quadtree node answering for each point, and the points of each node.

        A point's node is the deepest node of its chain (at most `max_depth`
        levels below the root) that lists a geometry, else the chain's first.

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        max_depth : int or None, default 3
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        tuple
            The nodes in order of first appearance, and a defaultdict(list)
            mapping each node's position to the indexes of its points.

        Raises
        ------
        TypeError
            When the field has no quadtree, or `max_depth` is not an integer.
        ValueError, TypeError
            When `points` is not an (n, 2) array of numbers.
        """

    @overload
    def repulsion_vectors(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: Literal[False] = False, max_depth: SupportsIndex | None = 3) -> NDArray[float64]:
        """
        Every consulted geometry's repulsion vectors, stacked geometry by geometry.

        A repulsion vector points from the geometry's contact point c towards the
        query point x: x - c (MultiPoint geometries answer c - x). Directly, the
        rows of every selected geometry follow each other in selection order. On
        the quadtree route the points are grouped by the cell answering for them
        (groups in order of first appearance) and each group gets the rows of the
        geometries its cell lists (ascending index), so the row count depends on
        the cells.

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        min_dist_select : bool, default True
            Passed to the geometries: True gives one row per point (its nearest
            part); False one row per part and point, part-major.
        return_reference : bool, default False
            Also return the geometry index of every row.
        max_depth : int or None, default 3
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        numpy.ndarray of float64, shape (m, 2), or tuple
            The rows; with `return_reference` the pair (rows, geometry index of
            every row, intp). A field without geometries gives points * inf (and
            references -1).

        Raises
        ------
        ValueError
            When `filted_idx` is empty.
        ValueError, TypeError
            When `points` is not an (n, 2) array of numbers.
        IndexError
            When an index is out of range for the field.
        TypeError, ValueError
            On the quadtree route, when `max_depth` is not an integer >= 0.
        """
    @overload
    def repulsion_vectors(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, *, return_reference: Literal[True], max_depth: SupportsIndex | None = 3) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def repulsion_vectors(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None, min_dist_select: bool, return_reference: Literal[True], max_depth: SupportsIndex | None = 3) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def repulsion_vectors(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: bool = False, max_depth: SupportsIndex | None = 3) -> NDArray[float64] | tuple[NDArray[float64], NDArray[intp]]: ...

    @overload
    def _repulsion_vectors_flat(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: Literal[False] = False) -> NDArray[float64]:
        """
        Every selected geometry's repulsion vectors, stacked in selection order, without the quadtree.

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        min_dist_select : bool, default True
            Passed to the geometries: True gives one row per point (its nearest
            part); False one row per part and point, part-major.
        return_reference : bool, default False
            Also return the geometry index of every row.

        Returns
        -------
        numpy.ndarray of float64, shape (m, 2), or tuple
            The rows; with `return_reference` the pair (rows, geometry index of
            every row, intp).

        Raises
        ------
        ValueError
            When the selection (or the field) is empty.
        IndexError
            When an index is out of range for the field.
        """
    @overload
    def _repulsion_vectors_flat(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, *, return_reference: Literal[True]) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def _repulsion_vectors_flat(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None, min_dist_select: bool, return_reference: Literal[True]) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def _repulsion_vectors_flat(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: bool = False) -> NDArray[float64] | tuple[NDArray[float64], NDArray[intp]]: ...

    @overload
    def contact_points(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: Literal[False] = False, max_depth: SupportsIndex | None = 3) -> NDArray[float64]:
        """
        Every consulted geometry's contact points, stacked like repulsion_vectors.

        A contact point is the point of the geometry closest to the query point
        under its inverse repulsion metric.

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        min_dist_select : bool, default True
            Passed to the geometries: True gives one row per point (its nearest
            part); False one row per part and point, part-major.
        return_reference : bool, default False
            Also return the geometry index of every row.
        max_depth : int or None, default 3
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        numpy.ndarray of float64, shape (m, 2), or tuple
            The rows; with `return_reference` the pair (rows, geometry index of
            every row, intp). A field without geometries gives points * inf (and
            references -1).

        Raises
        ------
        ValueError
            When `filted_idx` is empty.
        ValueError, TypeError
            When `points` is not an (n, 2) array of numbers.
        IndexError
            When an index is out of range for the field.
        TypeError, ValueError
            On the quadtree route, when `max_depth` is not an integer >= 0.
        """
    @overload
    def contact_points(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, *, return_reference: Literal[True], max_depth: SupportsIndex | None = 3) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def contact_points(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None, min_dist_select: bool, return_reference: Literal[True], max_depth: SupportsIndex | None = 3) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def contact_points(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: bool = False, max_depth: SupportsIndex | None = 3) -> NDArray[float64] | tuple[NDArray[float64], NDArray[intp]]: ...

    @overload
    def _contact_points_flat(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: Literal[False] = False) -> NDArray[float64]:
        """
        Every selected geometry's contact points, stacked in selection order, without the quadtree.

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        min_dist_select : bool, default True
            Passed to the geometries: True gives one row per point (its nearest
            part); False one row per part and point, part-major.
        return_reference : bool, default False
            Also return the geometry index of every row.

        Returns
        -------
        numpy.ndarray of float64, shape (m, 2), or tuple
            The rows; with `return_reference` the pair (rows, geometry index of
            every row, intp).

        Raises
        ------
        ValueError
            When the selection (or the field) is empty.
        IndexError
            When an index is out of range for the field.
        """
    @overload
    def _contact_points_flat(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, *, return_reference: Literal[True]) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def _contact_points_flat(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None, min_dist_select: bool, return_reference: Literal[True]) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def _contact_points_flat(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: bool = False) -> NDArray[float64] | tuple[NDArray[float64], NDArray[intp]]: ...

    def gradient(self, points: numpy.typing.ArrayLike, min_dist_select: bool = True, max_depth: SupportsIndex | None = 2) -> numpy.typing.NDArray[numpy.float64]:
        """
        Gradient of the risk at every point, shape (n, 2).

        Without a quadtree it is the gradient of the geometry nearest to the point
        (the one giving it the largest risk). With one, it is the sum of the
        gradients of all geometries the point's cell lists (the summed repulsion
        of potential-field planners). A point that no geometry reaches keeps
        (0, 0).

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Query points, one (x, y) row each.
        min_dist_select : bool, default True
            Passed to the geometries' gradient.
        max_depth : int or None, default 2
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        numpy.ndarray of float64, shape (n, 2)

        Raises
        ------
        ValueError, TypeError
            When `points` is not an (n, 2) array of numbers.
        TypeError, ValueError
            On the quadtree route, when `max_depth` is not an integer >= 0.
        """

    def in_bbox(self, point: numpy.typing.ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, max_depth: SupportsIndex | None = 5) -> bool:
        """
        Whether a consulted geometry's bounding box contains the point.

        Parameters
        ----------
        point : array_like, shape (2,)
            The point (x, y).
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        max_depth : int or None, default 5
            With a quadtree and no selection, only the geometries of the deepest
            cell holding the point, at most this many levels below the root, are
            asked (None: down to the leaves).

        Returns
        -------
        bool

        Raises
        ------
        IndexError
            When an index is out of range for the field.
        """

    def find_bbox(self, point: numpy.typing.ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, max_depth: SupportsIndex | None = 3) -> numpy.typing.NDArray[numpy.intp]:
        """
        Indexes of the geometries whose bounding box contains the point.

        Parameters
        ----------
        point : array_like, shape (2,)
            The point (x, y).
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        max_depth : int or None, default 3
            With a quadtree and no selection, the cells of the point's chain (at
            most this many levels below the root; None: down to the leaves) are
            searched from the deepest up, and the first with a hit answers; when
            none has one, every geometry is asked.

        Returns
        -------
        numpy.ndarray of intp
            Ascending indexes; with `filted_idx`, its indexes as written, in its
            order.

        Raises
        ------
        IndexError
            When an index is out of range for the field.
        """

    def estimate_route_area(self, route: numpy.typing.ArrayLike, step: SupportsFloat = 0.001, n: SupportsIndex = 0, scale_transform: Callable[[numpy.typing.NDArray[numpy.float64]], Any] | None = _identity, max_depth: SupportsIndex | None = 3) -> Any:
        """
        Integral of the (transformed) risk along the route.

        The sum of the transformed risks at the route's samples times the
        sampling step. With `n` > 0 the last sample is left out.

        Parameters
        ----------
        route : array_like, shape (k, 2)
            The polyline, k >= 1 vertices.
        step : float, default 0.001
            The sampling step along the route (adjusted so that the samples are
            evenly spaced from the first vertex to the last, both included).
        n : int, default 0
            When >= 2, the number of samples instead (the step is then
            length / (n - 1)).
        scale_transform : callable, optional
            Applied to the array of risks at the samples; the default, the
            module's identity function `_identity` (and None), leaves the risks
            as they are.
        max_depth : int or None, default 3
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        float
            (Whatever `scale_transform`'s answer sums to.)

        Raises
        ------
        ValueError
            When the route or the sampling is invalid (see
            `vorn.fn.interpolate_along_route`).
        """

    def estimate_route_highest_risk(self, route: numpy.typing.ArrayLike, step: SupportsFloat = 0.01, n: SupportsIndex = 0, scale_transform: Callable[[numpy.typing.NDArray[numpy.float64]], Any] | None = _identity, max_depth: SupportsIndex | None = 3) -> Any:
        """
        Largest (transformed) risk along the route.

        Every sample counts, the route's last one included.

        Parameters
        ----------
        route : array_like, shape (k, 2)
            The polyline, k >= 1 vertices.
        step : float, default 0.01
            The sampling step along the route (adjusted so that the samples are
            evenly spaced from the first vertex to the last, both included).
        n : int, default 0
            When >= 2, the number of samples instead (the step is then
            length / (n - 1)).
        scale_transform : callable, optional
            Applied to the array of risks at the samples; the default, the
            module's identity function `_identity` (and None), leaves the risks
            as they are.
        max_depth : int or None, default 3
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        float

        Raises
        ------
        ValueError
            When the route or the sampling is invalid, or leaves no sample.
        """

    @overload
    def to_image(self, resolution: SupportsIndex = 200, margin: SupportsFloat = 0.0, center_point: ArrayLike | None = None, size: ArrayLike | None = None, filted_idx: Iterable[SupportsIndex] | None = None, return_extent: Literal[True] = True, max_depth: SupportsIndex | None = 2) -> tuple[NDArray[float64], list[float]]:
        """
        The risk on a grid over the rectangle of `size` around the centre.

        The grid has `resolution` columns from x_min to x_max and
        max(1, int(resolution * height / width)) rows from y_max (row 0, the top)
        down to y_min, ready for ``imshow(image, extent=extent)``. The risk comes
        from the field's `eval`.

        Parameters
        ----------
        resolution : int, default 200
            The number of columns, >= 1.
        margin : float, default 0.0
            Added on every side of the rectangle.
        center_point : array_like, optional
            The rectangle's centre; None: the field's `center_point`.
        size : array_like, optional
            The rectangle's (width, height); None: the field's `size`.
        filted_idx : iterable of int, optional
            The selection of geometry indexes to consult, in the given order
            (negative ones count from the end). Giving it bypasses the quadtree.
            None (the default) consults every geometry, through the quadtree when
            the field has one.
        return_extent : bool, default True
            Also return the extent [x_min, x_max, y_min, y_max].
        max_depth : int or None, default 2
            How many levels below the root a point's quadtree cell is looked up
            (the answering cell is the deepest one on that path that lists a
            geometry); None goes down to the leaves. Deeper is faster for big
            fields, as deeper cells list fewer geometries; shallow cells list
            more. Answers stay within `risk_epsilon` either way. Only the quadtree
            route reads it; there an integer must be >= 0.

        Returns
        -------
        numpy.ndarray of float64, shape (rows, resolution), or tuple
            The image, or the pair (image, extent) with `return_extent`.

        Raises
        ------
        RuntimeError
            When there is no centre or size.
        TypeError
            When `resolution` is not an integer (bools are refused).
        ValueError
            When `resolution` < 1, the rectangle is not finite or the image would
            exceed 2.5e8 pixels.
        vorn.errors.ZeroExtentError
            When the rectangle has zero width.
        """
    @overload
    def to_image(self, resolution: SupportsIndex = 200, margin: SupportsFloat = 0.0, center_point: ArrayLike | None = None, size: ArrayLike | None = None, filted_idx: Iterable[SupportsIndex] | None = None, *, return_extent: Literal[False], max_depth: SupportsIndex | None = 2) -> NDArray[float64]: ...
    @overload
    def to_image(self, resolution: SupportsIndex, margin: SupportsFloat, center_point: ArrayLike | None, size: ArrayLike | None, filted_idx: Iterable[SupportsIndex] | None, return_extent: Literal[False], max_depth: SupportsIndex | None = 2) -> NDArray[float64]: ...
    @overload
    def to_image(self, resolution: SupportsIndex = 200, margin: SupportsFloat = 0.0, center_point: ArrayLike | None = None, size: ArrayLike | None = None, filted_idx: Iterable[SupportsIndex] | None = None, return_extent: bool = True, max_depth: SupportsIndex | None = 2) -> NDArray[float64] | tuple[NDArray[float64], list[float]]: ...

    def toRGeoJSON(self, return_bbox: bool = False) -> dict[str, Any]:
        """
        The field as an RGeoJSON FeatureCollection of plain JSON data.

        Parameters
        ----------
        return_bbox : bool, default False
            Add "bbox": [x_min, y_min, x_max, y_max] of the field's extent.

        Returns
        -------
        dict
            {"type": "FeatureCollection", "_version_": "2D", "features": [...]}
            with every geometry's feature, merged with `extra_info` (whose keys
            replace these members); `json.dumps` accepts it.

        Raises
        ------
        TypeError
            When the field's `rgjs` is None or `extra_info` is not a mapping.
        """

    @property
    def __geo_interface__(self, /) -> dict[str, Any]:
        """
        Standard geospatial interchange protocol (shapely/geopandas/fiona).

        Returns
        -------
        dict
            The field's `toRGeoJSON()` document.
        """

    def __reduce__(self) -> tuple[Any, ...]:
        """
        Pickling support: the field's state, restored by `__setstate__`.

        Returns
        -------
        tuple
        """

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        """
        Restore a state made by `__reduce__`.

        Parameters
        ----------
        state : tuple
            The 13 settings of the field (and optionally its __dict__).

        Returns
        -------
        None

        Raises
        ------
        TypeError, IndexError, ValueError
            When the state is not such a tuple; nothing is changed then.
        """

    def delRGJ(self, idxs: numpy.typing.ArrayLike, reload_bbox: bool = True, pop_field: bool = False) -> PerilMap | None:
        """
        Remove geometries by index (wrapping around); with pop_field return them as a new field.

        Indexes wrap modulo the field's length, fractional ones are truncated
        toward zero and repeated ones count once. The quadtree, when there is one,
        is renumbered and cleared of the removed geometries (its `conservative`
        flag is cleared, with a warning when it was set). All or nothing.

        Parameters
        ----------
        idxs : int or array_like of int
            The indexes to remove.
        reload_bbox : bool, default True
            Recompute `bbox` (and, with automatic centring, the centre).
        pop_field : bool, default False
            Return the removed geometries as a new field.

        Returns
        -------
        PerilMap or None
            With `pop_field`, a field of the removed geometries, highest index
            first; else None.

        Raises
        ------
        IndexError
            When indexes are given for an empty field.
        ValueError
            When an index is not a finite number.
        OverflowError
            When an index is too large for a machine integer.
        """

def _identity(x: Any) -> Any:
    """
    Return x unchanged.

    Parameters
    ----------
    x : object

    Returns
    -------
    object
        `x` itself.
    """

def __unpickle_PerilMap(*args: Any, **kwargs: Any) -> Any:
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
