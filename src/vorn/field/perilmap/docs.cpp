// vorn.field.perilmap: the docstrings of the module, its class and
// methods.
#include "docs.hpp"

namespace vorn::field {

// Module and class summary. As construct's last step shows, a number and Ellipsis both lead to a
// quadtree build, and only None skips it.
const char *const kDoc =
    R"(PerilMap: a collection of RGJ geometries with optional automatic quad
decomposition.

    PerilMap(rgjs)                                  # no quadtree -- straight loop over self.rgjs
    PerilMap(rgjs, minimum_cell_size=2.0)            # quadtree built with an explicit minimum cell size
    PerilMap(rgjs, minimum_cell_size=...)            # quadtree built with an auto-picked minimum cell size

When `minimum_cell_size` is None (the default), every method loops
directly over `self.rgjs`. Otherwise a quadtree is built and queries are
routed through it to only consider RGJs relevant to each query
point/region -- pass a float for an explicit minimum cell size, or `...`
(Ellipsis) to have QuadTree pick one from the field's own size.)";

// Parameter texts shared by several methods.
#define DOC_POINTS                                                                          \
    "points : array_like, shape (n, 2)\n"                                                   \
    "    Query points, one (x, y) row each.\n"
// Shared parameter fragments are plain literals that each end in "\n", so adjacent-literal
// concatenation starts the next parameter on its own line. This fragment carries the rule, common
// to every method including it, that a selection bypasses the quadtree.
#define DOC_FILTED_IDX                                                                      \
    "filted_idx : iterable of int, optional\n"                                              \
    "    The selection of geometry indexes to consult, in the given order\n"                \
    "    (negative ones count from the end). Giving it bypasses the quadtree.\n"            \
    "    None (the default) consults every geometry, through the quadtree when\n"           \
    "    the field has one.\n"
// #d stringizes the argument, so DOC_MAX_DEPTH(2) reads "default 2". The argument is pasted as
// written, not evaluated, so it must be spelled exactly as it should appear. Methods here use 2 or
// 3.
#define DOC_MAX_DEPTH(d)                                                                    \
    "max_depth : int or None, default " #d "\n"                                             \
    "    How many levels below the root a point's quadtree cell is looked up\n"             \
    "    (the answering cell is the deepest one on that path that lists a\n"                \
    "    geometry); None goes down to the leaves. Deeper is faster for big\n"               \
    "    fields, as deeper cells list fewer geometries; shallow cells list\n"               \
    "    more. Answers stay within `risk_epsilon` either way. Only the quadtree\n"          \
    "    route reads it; there an integer must be >= 0.\n"
// This one fragment documents two parameters, scaled and inverted, so every method that includes
// it takes both.
#define DOC_SCALED                                                                          \
    "scaled : bool, default True\n"                                                         \
    "    Measure with the geometries' repulsion metric; False measures plain\n"             \
    "    Euclidean distance.\n"                                                             \
    "inverted : bool, default True\n"                                                       \
    "    With `scaled`, measure with the inverse repulsion R^-1 (the metric of\n"           \
    "    the risk); False measures with R itself.\n"
// Part-major means all points for the first part, then all points for the next. For example, 2
// parts and 3 points give 6 rows, with rows 0 to 2 belonging to part 0.
#define DOC_MIN_DIST_SELECT                                                                 \
    "min_dist_select : bool, default True\n"                                                \
    "    Passed to the geometries: True gives one row per point (its nearest\n"             \
    "    part); False one row per part and point, part-major.\n"
// The Raises fragments start with the exception names at column zero, as numpydoc's Raises layout
// expects. They are appended after a "Raises" header that the including raw string already holds.
#define DOC_POINTS_RAISES                                                                   \
    "ValueError, TypeError\n"                                                               \
    "    When `points` is not an (n, 2) array of numbers.\n"
// Pairs with the index-taking parameters: a selection, or per-point idxs.
#define DOC_INDEX_RAISES                                                                    \
    "IndexError\n"                                                                          \
    "    When an index is out of range for the field.\n"
// In line with DOC_MAX_DEPTH, only the quadtree route checks max_depth, so a call on the direct
// route does not raise this.
#define DOC_DEPTH_RAISES                                                                    \
    "TypeError, ValueError\n"                                                               \
    "    On the quadtree route, when `max_depth` is not an integer >= 0.\n"

// The two leading newlines leave a blank line between whatever precedes this text and the
// Parameters heading. The parameters follow construct's order. In the example, the identity
// repulsion gives d2 = 1 at (1, 0), so the risk is exp(-1) ≈ 0.3679.
const char *const kClassSections = R"(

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
)";

// Several statements here are borne out by construct: a non-iterable rgjs raises TypeError, and
// mismatched lengths raise ValueError. Properties are ignored when the first entry is a geometry
// (the paired test), a None extra_info becomes {}, and a number for size gives (s, s). The default
// size with a fixed centre is twice the largest corner offset.
const char *const kInitDoc = R"(Build the field from geometries or RGeoJSON dictionaries.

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
)";

// Both this and the iterator text make a None rgjs a TypeError rather than a length of zero.
const char *const kLenDoc = R"(The number of geometries.

Returns
-------
int

Raises
------
TypeError
    When the field's `rgjs` is None.
)";

// By this text __iter__ and __next__ share one cursor on the field, so calling iter(field)
// restarts any next(field) sequence.
const char *const kIterDoc = R"(A fresh iterator over the geometries.

It also resets the field's own cursor, so that `next(field)` starts again
from the first geometry.

Returns
-------
iterator of RGJGeometry

Raises
------
TypeError
    When the field's `rgjs` is None.
)";

// The cursor advances only on success; past the end, StopIteration is raised.
const char *const kNextDoc = R"(The geometry at the field's own cursor, which then advances.

Returns
-------
RGJGeometry

Raises
------
StopIteration
    Past the last geometry.
)";

// One index follows list rules, so -1 is the last geometry. A slice is not rejected: it gives a
// warning and None.
const char *const kGetItemDoc = R"(Geometry by index, or a list of geometries by indexes.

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
)";

// The bbox layout is corner rows, minimum first. Construct relies on this when it subtracts the
// centre from both rows at once to size a fixed-centre field.
const char *const kReloadBboxDoc = R"(Recompute bbox from the geometries and return it.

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
)";

// For box [[0,0],[4,2]] this gives centre (2, 1) and, with suggest_size, (4, 2). Construct reads
// exactly this pair when centring automatically.
const char *const kCenterDoc = R"(Centre of bbox; with suggest_size the pair (centre, box width and height).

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
)";

// With recal_size, a (4, 2) box gives a 4 by 4 size. This is the same square-of-longer-side
// default that kInitDoc states for automatic centring.
const char *const kReloadCenterDoc = R"(Switch automatic centring on or off; when on, recompute the centre now.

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
)";

// Setting the box leaves the quadtree as it was built; the build or enable methods make a new one.
const char *const kSetBboxDoc = R"(Set bbox, and the centre and size that follow from it.

The quadtree is not rebuilt.

Parameters
----------
x_min, y_min, x_max, y_max : float
    The corners of the box.

Returns
-------
None
)";

// The extent order [x_min, x_max, y_min, y_max] differs from the bbox rows and from toRGeoJSON's
// bbox. It is the order imshow's extent takes, as kToImageDoc uses.
const char *const kGetExtentDoc = R"(The rectangle of `size` around the centre, widened by margin.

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
)";

// The all-or-nothing rule covers both the per-geometry assignment and the tree rebuild.
const char *const kSetAllRepulsionDoc = R"(Give every geometry the same repulsion matrix.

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
)";

// Construct's direct route calls this conversion for each entry, passing the paired properties or
// None, and only then appends to the field.
const char *const kNewRgjDoc = R"(The geometry an RGJGeometry or RGeoJSON dictionary stands for.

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
)";

// Construct calls an overridden addRGJ with reload_bbox=False and _skip_quad=True, so an override
// must accept these keywords. The return type varies: a list without the quadtree, an intp array
// with it.
const char *const kAddRgjDoc = R"(Add one geometry (or RGeoJSON dictionary); returns its index.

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
)";

// Adding a field to itself adds each geometry once, which implies the source geometries are
// gathered before appending.
const char *const kAddFieldDoc = R"(Add every geometry of another field or sequence; returns their indexes.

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
)";

// Indexes are truncated toward zero, then wrapped. For a field of 5, index 7 removes 2, -1 removes
// 4 and 2.9 removes 2, and a repeat of 2 counts once. The popped field lists the highest index
// first.
const char *const kDelRgjDoc = R"(Remove geometries by index (wrapping around); with pop_field return them as a new field.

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
)";

// These are the settings construct stores before it calls the build as its final step.
const char *const kBuildQuadtreeDoc = R"(Build the quadtree from the field's current settings.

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
)";

// Here None means Ellipsis. In the constructor, None means no quadtree, so the same value has
// opposite effects in the two places.
const char *const kEnableQuadtreeDoc = R"(Build (or rebuild) the quadtree for this field.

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
)";

// Setting minimum_cell_size to None matches construct's test for skipping the build. The state
// after this call is like a field built without a tree.
const char *const kDisableQuadtreeDoc = R"(Drop the quadtree; queries loop over all geometries.

Sets `quadtree` and `minimum_cell_size` to None.

Returns
-------
None
)";

// Assembled from a raw string, the shared fragments and a closing raw string. The closing string's
// leading newline puts a blank line before Returns.
const char *const kEvalDoc = R"(Risk at every point: the largest risk any consulted geometry gives it, shape (n,).

A geometry's risk is exp(-d2), d2 the squared distance under its inverse
repulsion. A point that no consulted geometry reaches has risk 0.

Parameters
----------
)" DOC_POINTS DOC_FILTED_IDX DOC_MAX_DEPTH(2) R"(
Returns
-------
numpy.ndarray of float64, shape (n,)

Raises
------
)" DOC_POINTS_RAISES DOC_INDEX_RAISES DOC_DEPTH_RAISES;

// The raw string after DOC_POINTS has no leading newline, so idxs continues the parameter list
// directly; DOC_POINTS already ends the line.
const char *const kEvalPerDoc = R"(Risk of point k under geometry idxs[k], shape (n,).

Parameters
----------
)" DOC_POINTS R"(idxs : iterable of int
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
)" DOC_POINTS_RAISES DOC_INDEX_RAISES;

// return_reference is written inline between two fragments to keep parameter order. An empty field
// gives float references of -1.0, whereas the vector queries give intp -1.
const char *const kSquaredDistDoc = R"(Squared distance of every point to the nearest consulted geometry.

Parameters
----------
)" DOC_POINTS DOC_FILTED_IDX DOC_SCALED R"(return_reference : bool, default False
    Also return the index of the nearest geometry of every point.
)" DOC_MAX_DEPTH(2) R"(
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
)" DOC_POINTS_RAISES DOC_INDEX_RAISES DOC_DEPTH_RAISES;

// The column count depends on the route: k selected geometries directly, all G geometries on the
// quadtree route. Callers must not assume one shape.
const char *const kSquaredDistListDoc = R"(Squared distances of every point to every consulted geometry.

Parameters
----------
)" DOC_POINTS DOC_FILTED_IDX DOC_SCALED DOC_MAX_DEPTH(3) R"(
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
)" DOC_POINTS_RAISES DOC_INDEX_RAISES DOC_DEPTH_RAISES;

// On a count mismatch the documented fallback is a warning, not an error, unless idxs is empty or
// None.
const char *const kSquaredDistPerDoc = R"(Squared distance of point k to geometry idxs[k], shape (n,).

Parameters
----------
)" DOC_POINTS R"(idxs : iterable of int
    One geometry index per point. When the count differs (and is not 0) a
    warning is issued and point k is measured to geometry k.
)" DOC_SCALED R"(
Returns
-------
numpy.ndarray of float64, shape (n,)

Raises
------
RuntimeError
    When `idxs` is None or empty.
)" DOC_POINTS_RAISES DOC_INDEX_RAISES;

// The mapping's keys are positions in the unique_quads sequence, not the nodes themselves.
const char *const kGroupDoc = R"((unique_quads, quad_to_point_indices): the quadtree node answering for each point, and the points of each node.

A point's node is the deepest node of its chain (at most `max_depth`
levels below the root) that lists a geometry, else the chain's first.

Parameters
----------
)" DOC_POINTS DOC_MAX_DEPTH(3) R"(
Returns
-------
tuple
    The nodes in order of first appearance, and a defaultdict(list)
    mapping each node's position to the indexes of its points.

Raises
------
TypeError
    When the field has no quadtree, or `max_depth` is not an integer.
)" DOC_POINTS_RAISES;

// This fragment carries its own Parameters header, so docs that use it write none. It omits
// max_depth, which the quadtree-routed vector texts add and the flat ones leave out.
#define DOC_VECTORS_PARAMS                                                                  \
    "Parameters\n"                                                                          \
    "----------\n" DOC_POINTS DOC_FILTED_IDX DOC_MIN_DIST_SELECT                            \
    "return_reference : bool, default False\n"                                              \
    "    Also return the geometry index of every row.\n"

// The row count depends on the cells. For example, two groups whose cells list 1 and 2 geometries
// give rows for one geometry over the first group's points and for two over the second's.
const char *const kRepulsionVectorsDoc = R"(Every consulted geometry's repulsion vectors, stacked geometry by geometry.

A repulsion vector points from the geometry's contact point c towards the
query point x: x - c (MultiPoint geometries answer c - x). Directly, the
rows of every selected geometry follow each other in selection order. On
the quadtree route the points are grouped by the cell answering for them
(groups in order of first appearance) and each group gets the rows of the
geometries its cell lists (ascending index), so the row count depends on
the cells.

)" DOC_VECTORS_PARAMS DOC_MAX_DEPTH(3) R"(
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
)" DOC_POINTS_RAISES DOC_INDEX_RAISES DOC_DEPTH_RAISES;

// The stacking and the empty-field answer are the same as for repulsion_vectors, and only the row
// meaning differs.
const char *const kContactPointsDoc = R"(Every consulted geometry's contact points, stacked like repulsion_vectors.

A contact point is the point of the geometry closest to the query point
under its inverse repulsion metric.

)" DOC_VECTORS_PARAMS DOC_MAX_DEPTH(3) R"(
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
)" DOC_POINTS_RAISES DOC_INDEX_RAISES DOC_DEPTH_RAISES;

// The flat variants have no quadtree, so they omit DOC_MAX_DEPTH and DOC_DEPTH_RAISES. They also
// omit DOC_POINTS_RAISES, and they raise ValueError on an empty field instead of returning inf
// rows.
const char *const kRepulsionFlatDoc = R"(Every selected geometry's repulsion vectors, stacked in selection order, without the quadtree.

)" DOC_VECTORS_PARAMS R"(
Returns
-------
numpy.ndarray of float64, shape (m, 2), or tuple
    The rows; with `return_reference` the pair (rows, geometry index of
    every row, intp).

Raises
------
ValueError
    When the selection (or the field) is empty.
)" DOC_INDEX_RAISES;

// Same layout as kRepulsionFlatDoc, for contact points.
const char *const kContactFlatDoc = R"(Every selected geometry's contact points, stacked in selection order, without the quadtree.

)" DOC_VECTORS_PARAMS R"(
Returns
-------
numpy.ndarray of float64, shape (m, 2), or tuple
    The rows; with `return_reference` the pair (rows, geometry index of
    every row, intp).

Raises
------
ValueError
    When the selection (or the field) is empty.
)" DOC_INDEX_RAISES;

// The two routes compute different quantities: the nearest geometry's gradient directly, and the
// sum over the cell's geometries with a quadtree.
const char *const kGradientDoc = R"(Gradient of the risk at every point, shape (n, 2).

Without a quadtree it is the gradient of the geometry nearest to the point
(the one giving it the largest risk). With one, it is the sum of the
gradients of all geometries the point's cell lists (the summed repulsion
of potential-field planners). A point that no geometry reaches keeps
(0, 0).

Parameters
----------
)" DOC_POINTS R"(min_dist_select : bool, default True
    Passed to the geometries' gradient.
)" DOC_MAX_DEPTH(2) R"(
Returns
-------
numpy.ndarray of float64, shape (n, 2)

Raises
------
)" DOC_POINTS_RAISES DOC_DEPTH_RAISES;

// Its max_depth text is written inline with default 5, because the meaning differs from
// DOC_MAX_DEPTH's: a single deepest cell, not the deepest one that lists a geometry.
const char *const kInBboxDoc = R"(Whether a consulted geometry's bounding box contains the point.

Parameters
----------
point : array_like, shape (2,)
    The point (x, y).
)" DOC_FILTED_IDX R"(max_depth : int or None, default 5
    With a quadtree and no selection, only the geometries of the deepest
    cell holding the point, at most this many levels below the root, are
    asked (None: down to the leaves).

Returns
-------
bool

Raises
------
)" DOC_INDEX_RAISES;

// The quadtree search falls back to asking every geometry, so a point with no hit in its chain is
// still answered in full.
const char *const kFindBboxDoc = R"(Indexes of the geometries whose bounding box contains the point.

Parameters
----------
point : array_like, shape (2,)
    The point (x, y).
)" DOC_FILTED_IDX R"(max_depth : int or None, default 3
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
)" DOC_INDEX_RAISES;

// With n points, the step is length / (n - 1): for example, n = 5 on a route of length 2 gives
// step 0.5. The default step is stringized per method, like DOC_MAX_DEPTH.
#define DOC_ROUTE_PARAMS(step)                                                              \
    "route : array_like, shape (k, 2)\n"                                                    \
    "    The polyline, k >= 1 vertices.\n"                                                  \
    "step : float, default " #step "\n"                                                     \
    "    The sampling step along the route (adjusted so that the samples are\n"             \
    "    evenly spaced from the first vertex to the last, both included).\n"                \
    "n : int, default 0\n"                                                                  \
    "    When >= 2, the number of samples instead (the step is then\n"                      \
    "    length / (n - 1)).\n"                                                              \
    "scale_transform : callable, optional\n"                                                \
    "    Applied to the array of risks at the samples; the default, the\n"                  \
    "    module's identity function `_identity` (and None), leaves the risks\n"             \
    "    as they are.\n" DOC_MAX_DEPTH(3)

// With n > 0 the last sample is left out of the sum, so n samples contribute n - 1 terms times the
// step.
const char *const kRouteAreaDoc = R"(Integral of the (transformed) risk along the route.

The sum of the transformed risks at the route's samples times the
sampling step. With `n` > 0 the last sample is left out.

Parameters
----------
)" DOC_ROUTE_PARAMS(0.001) R"(
Returns
-------
float
    (Whatever `scale_transform`'s answer sums to.)

Raises
------
ValueError
    When the route or the sampling is invalid (see
    `vorn.fn.interpolate_along_route`).
)";

// Unlike route area, every sample counts here, and the default step is coarser.
const char *const kRouteHighestDoc = R"(Largest (transformed) risk along the route.

Every sample counts, the route's last one included.

Parameters
----------
)" DOC_ROUTE_PARAMS(0.01) R"(
Returns
-------
float

Raises
------
ValueError
    When the route or the sampling is invalid, or leaves no sample.
)";

// For example, resolution 200 over a 10 by 5 rectangle gives int(200 * 5 / 10) = 100 rows. A very
// flat rectangle still gets max(1, 0) = 1 row.
const char *const kToImageDoc = R"(The risk on a grid over the rectangle of `size` around the centre.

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
)" DOC_FILTED_IDX R"(return_extent : bool, default True
    Also return the extent [x_min, x_max, y_min, y_max].
)" DOC_MAX_DEPTH(2) R"(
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
)";

// extra_info is merged last, so its keys override the generated members; construct's default {}
// adds nothing.
const char *const kToRGeoJSONDoc = R"(The field as an RGeoJSON FeatureCollection of plain JSON data.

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
)";

// The protocol result is the export document itself.
const char *const kGeoInterfaceDoc = R"(Standard geospatial interchange protocol (shapely/geopandas/fiona).

Returns
-------
dict
    The field's `toRGeoJSON()` document.
)";

// The tuple is the one kSetStateDoc takes back.
const char *const kReduceDoc = R"(Pickling support: the field's state, restored by `__setstate__`.

Returns
-------
tuple
)";

// On a bad state, nothing is changed, so the 13 settings are checked before any is applied.
const char *const kSetStateDoc = R"(Restore a state made by `__reduce__`.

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
)";

// Summary string only; no arguments.
const char *const kReprDoc = R"(A one-line summary: geometries by type, extent, quadtree depth.

Returns
-------
str
)";

// DOC_ROUTE_PARAMS names this as the default scale_transform; it leaves the risks unchanged.
const char *const kIdentityDoc = R"(Return x unchanged.

Parameters
----------
x : object

Returns
-------
object
    `x` itself.
)";

} // namespace vorn::field
