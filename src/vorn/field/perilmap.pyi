"""The risk field PerilMap."""

from collections.abc import Iterable, Iterator
from typing import Any, SupportsIndex

import numpy
import numpy.typing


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
    """

    def __init__(self, rgjs: object | None = None, center_point: object | None = None, size: object | None = None, properties: object | None = None, extra_info: object | None = None, minimum_cell_size: object | None = None, maximum_cell_size: object | None = float('inf'), risk_epsilon: object | None = 0.01, conservative_tol: object | None = 0.05, conservative: object | None = False) -> None: ...

    @property
    def rgjs(self) -> object: ...

    @rgjs.setter
    def rgjs(self, value: object | None) -> None: ...

    @property
    def center_point(self, /) -> numpy.typing.ArrayLike | None: ...

    @center_point.setter
    def center_point(self, value: numpy.typing.ArrayLike | None, /) -> None: ...

    @property
    def size(self) -> object: ...

    @size.setter
    def size(self, value: object | None) -> None: ...

    @property
    def bbox(self) -> object: ...

    @bbox.setter
    def bbox(self, value: object | None) -> None: ...

    @property
    def extra_info(self) -> object: ...

    @extra_info.setter
    def extra_info(self, value: object | None) -> None: ...

    @property
    def quadtree(self) -> object: ...

    @quadtree.setter
    def quadtree(self, value: object | None) -> None: ...

    @property
    def minimum_cell_size(self) -> object: ...

    @minimum_cell_size.setter
    def minimum_cell_size(self, value: object | None) -> None: ...

    @property
    def maximum_cell_size(self) -> object: ...

    @maximum_cell_size.setter
    def maximum_cell_size(self, value: object | None) -> None: ...

    @property
    def risk_epsilon(self) -> float: ...

    @risk_epsilon.setter
    def risk_epsilon(self, value: object | None) -> None: ...

    @property
    def conservative_tol(self) -> float: ...

    @conservative_tol.setter
    def conservative_tol(self, value: object | None) -> None: ...

    @property
    def conservative(self) -> bool: ...

    @conservative.setter
    def conservative(self, value: object | None) -> None: ...

    def __len__(self) -> int: ...

    def __iter__(self) -> Iterator: ...

    def __next__(self) -> object: ...

    def __getitem__(self, key: object | None) -> object: ...

    def reload_bbox(self) -> object:
        """Recompute bbox from the geometries and return it."""

    def __calculate_center_point__(self, suggest_size: object | None = False) -> object:
        """
        Centre of bbox; with suggest_size the pair (centre, box width and height).
        """

    def reload_center_point(self, toggle: object | None = True, recal_size: object | None = False) -> object:
        """
        Switch automatic centring on or off; when on, recompute the centre (and with recal_size a square size) now. Returns center_point.
        """

    def set_bbox(self, x_min: object | None, y_min: object | None, x_max: object | None, y_max: object | None) -> None:
        """Set bbox, and the centre and size that follow from it."""

    def get_extent(self, margin: object | None = 0.0) -> list:
        """
        [x_min, x_max, y_min, y_max] of the rectangle of size around the centre, widened by margin.
        """

    def set_all_repulsion(self, new_repulsion: object | None) -> None:
        """
        Give every geometry the same repulsion matrix (rebuilding the quadtree).
        """

    def _new_rgj(self, rgj: object | None, properties: object | None = None, **kwargs) -> object: ...

    def addRGJ(self, rgj: object | None, properties: object | None = None, reload_bbox: object | None = True, _skip_quad: object | None = False, **kwargs) -> object:
        """Add one geometry (or RGeoJSON dictionary); returns its index."""

    def addField(self, new_field: object | None, reload_bbox: object | None = True) -> object:
        """
        Add every geometry of another field or sequence; returns their indexes.
        """

    def _build_quadtree(self) -> None:
        """Build the quadtree from the field's current settings."""

    def enable_quadtree(self, minimum_cell_size: object | None = Ellipsis, maximum_cell_size: object | None = float('inf'), risk_epsilon: object | None = 0.01, conservative_tol: object | None = 0.05, conservative: object | None = False) -> None:
        """Build (or rebuild) the quadtree for this field."""

    def disable_quadtree(self) -> None:
        """Drop the quadtree; queries loop over all geometries."""

    def eval(self, points: numpy.typing.ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, max_depth: SupportsIndex | None = 2) -> numpy.typing.NDArray[numpy.float64]:
        """
        Risk at every point: the largest risk any consulted geometry gives it, shape (n,).
        """

    def __call__(self, points: object | None, filted_idx: object | None = None, max_depth: object | None = 2) -> object:
        """
        Risk at every point: the largest risk any consulted geometry gives it, shape (n,).
        """

    def eval_per(self, points: object | None, idxs: object | None = None) -> object:
        """Risk of point k under geometry idxs[k], shape (n,)."""

    def squared_dist(self, points: object | None, filted_idx: object | None = None, scaled: object | None = True, inverted: object | None = True, return_reference: object | None = False, max_depth: object | None = 2) -> object:
        """
        Squared distance of every point to the nearest consulted geometry; with return_reference also that geometry's index.
        """

    def squared_dist_list(self, points: object | None, filted_idx: object | None = None, scaled: object | None = True, inverted: object | None = True, max_depth: object | None = 3) -> object:
        """
        Squared distances of every point to every consulted geometry, shape (n, k); on the quadtree route (n, G) with +inf where a geometry was not consulted.
        """

    def squared_dist_per(self, points: object | None, idxs: object | None = None, scaled: object | None = True, inverted: object | None = True) -> object:
        """Squared distance of point k to geometry idxs[k], shape (n,)."""

    def _PerilMap__group_points_by_quads_with_rgjs(self, points: object | None, max_depth: object | None = 3) -> object:
        """
        (unique_quads, quad_to_point_indices): the quadtree node answering for each point, and the points of each node.
        """

    def repulsion_vectors(self, points: object | None, filted_idx: object | None = None, min_dist_select: object | None = True, return_reference: object | None = False, max_depth: object | None = 3) -> object:
        """
        Every consulted geometry's repulsion vectors, stacked geometry by geometry (on the quadtree route group by group); with return_reference also each row's geometry index.
        """

    def _repulsion_vectors_flat(self, points: object | None, filted_idx: object | None = None, min_dist_select: object | None = True, return_reference: object | None = False) -> object: ...

    def contact_points(self, points: object | None, filted_idx: object | None = None, min_dist_select: object | None = True, return_reference: object | None = False, max_depth: object | None = 3) -> object:
        """
        Every consulted geometry's contact points, stacked like repulsion_vectors.
        """

    def _contact_points_flat(self, points: object | None, filted_idx: object | None = None, min_dist_select: object | None = True, return_reference: object | None = False) -> object: ...

    def gradient(self, points: object | None, min_dist_select: object | None = True, max_depth: object | None = 2) -> object:
        """
        Gradient at every point, shape (n, 2). Without a quadtree it is the gradient of the geometry nearest to the point; with one, the sum of the gradients of all geometries the point's node lists (the summed repulsion of potential-field planners); (0, 0) where no geometry is consulted.
        """

    def in_bbox(self, point: object | None, filted_idx: object | None = None, max_depth: object | None = 5) -> bool:
        """Whether a consulted geometry's bounding box contains the point."""

    def find_bbox(self, point: object | None, filted_idx: object | None = None, max_depth: object | None = 3) -> object:
        """
        Indexes (an integer array) of the geometries whose bounding box contains the point.
        """

    def estimate_route_area(self, route: object | None, step: object | None = 0.001, n: object | None = 0, scale_transform: object | None = ..., max_depth: object | None = 3) -> object:
        """
        Integral of the (transformed) risk along the route: the sum over its samples times the sampling step.
        """

    def estimate_route_highest_risk(self, route: object | None, step: object | None = 0.01, n: object | None = 0, scale_transform: object | None = ..., max_depth: object | None = 3) -> object:
        """Largest (transformed) risk along the route."""

    def to_image(self, resolution: object | None = 200, margin: object | None = 0.0, center_point: object | None = None, size: object | None = None, filted_idx: object | None = None, return_extent: object | None = True, max_depth: object | None = 2) -> object:
        """
        The risk on a grid of `resolution` columns over the rectangle of `size` around the centre (widened by margin), row 0 at the top; with return_extent also [x_min, x_max, y_min, y_max].
        """

    def toRGeoJSON(self, return_bbox: object | None = False) -> dict:
        """The field as an RGeoJSON FeatureCollection of plain JSON data."""

    @property
    def __geo_interface__(self) -> object:
        """Standard geospatial interchange protocol (shapely/geopandas/fiona)."""

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

    def delRGJ(self, idxs: object | None, reload_bbox: object | None = True, pop_field: object | None = False) -> object:
        """
        Remove geometries by index (wrapping around); with pop_field return them as a new field.
        """

def _identity(x: object | None) -> object: ...

def __unpickle_PerilMap(*args, **kwargs) -> Any:
    """Restore a pickled object: (type, checksum, state)."""
