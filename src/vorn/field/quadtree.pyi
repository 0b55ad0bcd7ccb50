"""
QuadTree and QuadNode: the spatial index of a field.

Classes
-------
QuadTree
    Square cells over a field, each listing the geometries whose risk can
    reach risk_epsilon in it.
QuadNode
    One cell of a QuadTree.
"""

import types
from typing import Any, SupportsIndex

import numpy
import numpy.typing

import vorn.field.perilmap


class _NodeArena:
    """The cells behind a quadtree's nodes."""

class QuadNode:
    """One square cell of a QuadTree."""

    def __init__(self, center: numpy.typing.ArrayLike, size: float, depth: int = 0) -> None:
        """
        A leaf cell with no geometries listed.

        Parameters
        ----------
        center : array_like
            The centre of the cell, one finite (x, y) pair.
        size : float
            The side of the cell, finite and >= 0.
        depth : int, optional
            Levels below the root, 0 to 64. Default 0.

        Raises
        ------
        ValueError
            A centre that is not one finite pair, a size that is negative or not
            finite, or a depth out of range.
        """

    chdToIdx: dict = {'tl' : 0, 'tr' : 1, 'bl' : 2, 'br' : 3}

    nghToIdx: dict = ...

    @property
    def rgj_idx(self, /) -> numpy.typing.NDArray[numpy.int64]: ...

    @rgj_idx.setter
    def rgj_idx(self, value: numpy.typing.NDArray[numpy.int64], /) -> None: ...

    @property
    def rgj_risks(self, /) -> numpy.typing.NDArray[numpy.float64]: ...

    @rgj_risks.setter
    def rgj_risks(self, value: numpy.typing.NDArray[numpy.float64], /) -> None: ...

    @property
    def boundary_max_range(self) -> float:
        """max(rgj_risks), 0.0 when no geometry is listed."""

    @boundary_max_range.setter
    def boundary_max_range(self, arg: float, /) -> None: ...

    @property
    def boundary_zone(self) -> int:
        """
        0 when a listed geometry passes through the cell (boundary_max_range is inf), else 1.
        """

    @boundary_zone.setter
    def boundary_zone(self, arg: int, /) -> None: ...

    @property
    def leaf(self, /) -> bool: ...

    @leaf.setter
    def leaf(self, value: bool, /) -> None: ...

    @property
    def size(self, /) -> float:
        """Side of the cell."""

    @property
    def depth(self, /) -> int:
        """Levels below the root (0 for the root)."""

    @property
    def center(self, /) -> tuple[float, float]:
        """Centre (x, y) of the cell."""

    @property
    def children(self, /) -> list[QuadNode | None]: ...

    @children.setter
    def children(self, value: list[QuadNode | None], /) -> None: ...

    @property
    def neighbors(self, /) -> list[QuadNode | None]: ...

    @neighbors.setter
    def neighbors(self, value: list[QuadNode | None], /) -> None: ...

    def __getitem__(self, key: str) -> QuadNode | None:
        """
        The child in slot key.

        Parameters
        ----------
        key : str
            "tl", "tr", "bl" or "br" (y grows upwards).

        Returns
        -------
        QuadNode or None

        Raises
        ------
        KeyError
            Any other key.
        """

    def __repr__(self) -> str:
        """
        Centre, size, depth, whether a leaf, and how many geometries are listed.
        """

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

class QuadTree:
    """
    QuadTree(field, minimum_length_limit=..., maximum_length_limit=inf,
             risk_epsilon=0.01, conservative_tol=0.05, conservative=False,
             build_tree=True, size=None)

    A quadtree over a field's geometries. The root is the square centred on the
    field's center_point with side max(size) (the field's size when size is
    None). A cell lists every geometry whose risk can reach risk_epsilon in it,
    with an upper bound of that risk in rgj_risks (inf where the geometry passes
    through the cell); the root lists every geometry, so points outside the
    tree's extent are answered exactly. A cell splits while it lists a geometry
    and its children would not be smaller than minimum_length_limit (Ellipsis or
    None: the side divided by 64), and always while its side exceeds
    maximum_length_limit. Listing uses the exact smallest distance from each
    geometry to each cell, so no geometry that matters is ever missed. Cells
    smaller than 1024 units in the last place of the extent's largest coordinate
    would not be computed exactly enough: limits that would reach them raise
    ValueError.

    Parameters
    ----------
    field : vorn.field.perilmap.PerilMap
        The field whose geometries the tree indexes.
    minimum_length_limit : float, Ellipsis or None, optional
        The smallest cell side: a cell listing a geometry splits while its
        children would not be smaller. Ellipsis (the default) or None lets the
        tree choose it from the root side (side / 64); cells deeper than that
        are only reached through a larger max_depth of the queries.
    maximum_length_limit : float or None, optional
        Cells larger than this always split; inf (the default) or None: no
        limit.
    risk_epsilon : float, optional
        The smallest risk that matters: a geometry is listed in a cell when its
        risk can reach risk_epsilon there. The tree's answers differ from the
        direct ones by at most this much. Default 0.01.
    conservative_tol : float, optional
        The error bound of the cheaper listing test used when not
        conservative. Default 0.05.
    conservative : bool, optional
        Build with a guaranteed lower bound of each geometry's distance to each
        cell. Default False.
    build_tree : bool, optional
        Build the cells now. Default True.
    size : array_like or float or None, optional
        The root side is max(size); None (the default) takes the field's size
        (or its bbox extent).

    Notes
    -----
    Queries take max_depth, the number of levels below the root they may
    descend: a smaller depth is faster and coarser, a larger one more precise.
    """

    def __init__(self, field: vorn.field.perilmap.PerilMap, minimum_length_limit: float | types.EllipsisType | None = ..., maximum_length_limit: float | None = float('inf'), risk_epsilon: float = 0.01, conservative_tol: float = 0.05, conservative: bool = False, build_tree: bool = True, size: numpy.typing.ArrayLike | None = None) -> None:
        """
        Build the tree over a field (again, on an existing object).

        Parameters
        ----------
        field : vorn.field.perilmap.PerilMap
            The field whose geometries the tree indexes.
        minimum_length_limit : float, Ellipsis or None, optional
            The smallest cell side; Ellipsis (default) or None: the tree chooses it
            (root side / 64).
        maximum_length_limit : float or None, optional
            Cells larger than this always split; inf (default) or None: no limit.
        risk_epsilon : float, optional
            A geometry is listed in a cell when its risk can reach this there.
            Default 0.01.
        conservative_tol : float, optional
            Error bound of the cheaper test used when not conservative. Default
            0.05.
        conservative : bool, optional
            Use a guaranteed lower bound of the distances. Default False.
        build_tree : bool, optional
            Build the cells now. Default True.
        size : array_like or float or None, optional
            Root side max(size); None (default): the field's size.

        Raises
        ------
        ValueError
            Limits or sizes that are not usable (not finite, negative, or so small
            that the cells could not be computed exactly enough).
        TypeError
            Arguments that are not numbers, or a field that is not a field.
        """

    @property
    def root(self, /) -> QuadNode | None:
        """The root cell (None before a build)."""

    @property
    def field(self, /) -> vorn.field.perilmap.PerilMap:
        """The field the tree was built over."""

    @property
    def leaves(self, /) -> set[QuadNode]: ...

    @leaves.setter
    def leaves(self, value: set[QuadNode], /) -> None: ...

    @property
    def conservative(self, /) -> bool: ...

    @conservative.setter
    def conservative(self, value: bool, /) -> None: ...

    @property
    def min_sector_size(self, /) -> float:
        """The smallest cell side the build used."""

    @property
    def max_sector_size(self, /) -> float:
        """Cells larger than this always split (inf: no limit)."""

    @property
    def risk_epsilon(self, /) -> float:
        """The smallest risk that lists a geometry in a cell."""

    @property
    def conservative_tol(self, /) -> float:
        """Error bound of the cheaper listing test."""

    @property
    def size(self, /) -> numpy.typing.NDArray[numpy.float64]:
        """Width and height of the root cell."""

    @property
    def center(self, /) -> numpy.typing.NDArray[numpy.float64]:
        """Centre of the root cell."""

    def find_quads_chain(self, points: numpy.typing.ArrayLike, max_depth: SupportsIndex | None = None) -> list[list[QuadNode]]:
        """
        For each point, the nodes from the root down to the deepest one holding it, at most max_depth levels below the root.

        Parameters
        ----------
        points : array_like
            Query points, shape (n, 2), or a single (x, y) pair; finite.
        max_depth : int or None, optional
            At most this many levels below the root (a chain holds at most
            max_depth + 1 nodes); None (default): no limit. Smaller is faster and
            coarser.

        Returns
        -------
        list of list of QuadNode
            One chain per point, root first.

        Raises
        ------
        ValueError
            points that are not finite (n, 2) numbers, or a negative max_depth.
        TypeError
            The tree has no root, or max_depth is not an integer.
        """

    def find_quad(self, points: numpy.typing.ArrayLike, max_depth: SupportsIndex | None = None) -> list[QuadNode]:
        """
        For each point, the deepest node holding it (at most max_depth levels down).

        Parameters
        ----------
        points : array_like
            Query points, shape (n, 2), or a single (x, y) pair; finite.
        max_depth : int or None, optional
            At most this many levels below the root (a chain holds at most
            max_depth + 1 nodes); None (default): no limit. Smaller is faster and
            coarser.

        Returns
        -------
        list of QuadNode
            One node per point.

        Raises
        ------
        ValueError
            points that are not finite (n, 2) numbers, or a negative max_depth.
        TypeError
            The tree has no root, or max_depth is not an integer.
        """

    def search_leaves(self, node: QuadNode) -> set[QuadNode]:
        """
        The set of leaves at or below node.

        Parameters
        ----------
        node : QuadNode
            Where to start.

        Returns
        -------
        set of QuadNode

        Raises
        ------
        TypeError
            node is not a QuadNode.
        """

    def mark_leaf(self, node: QuadNode) -> None:
        """
        Make node a leaf and record it in leaves.

        Parameters
        ----------
        node : QuadNode
            The node to mark.

        Raises
        ------
        TypeError
            node is not a QuadNode, or leaves is not a set.
        """

    def replace_branch(self, node: QuadNode, key: str, new_node: QuadNode | None) -> None:
        """
        Put new_node (or None) with its subtree in child slot key of node, keeping leaves up to date.

        Parameters
        ----------
        node : QuadNode
            The parent.
        key : str
            The child slot: "tl", "tr", "bl" or "br".
        new_node : QuadNode or None
            The new child, one level below node; None empties the slot.

        Raises
        ------
        KeyError
            An unknown key.
        ValueError
            new_node is not one level below node.
        TypeError
            node or new_node is not a QuadNode, or leaves is not a set.
        """

    def __repr__(self) -> str:
        """
        Root cell (centre, side), depth below the root, number of leaves and of geometries listed at the root; never raises.
        """

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

def _restore_QuadNode(*args, **kwargs) -> Any:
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

def _restore_QuadTree(*args, **kwargs) -> Any:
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
