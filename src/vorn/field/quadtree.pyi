"""QuadTree and QuadNode: the spatial index of a field."""

from typing import Any


class QuadNode:
    """One square cell of a QuadTree."""

    def __init__(self, center: object | None, size: float, depth: int | None = 0) -> None: ...

    chdToIdx: dict = {'tl' : 0, 'tr' : 1, 'bl' : 2, 'br' : 3}

    nghToIdx: dict = ...

    @property
    def rgj_idx(self) -> object: ...

    @rgj_idx.setter
    def rgj_idx(self, value: object | None) -> None: ...

    @property
    def rgj_risks(self) -> object: ...

    @rgj_risks.setter
    def rgj_risks(self, value: object | None) -> None: ...

    @property
    def boundary_max_range(self) -> float: ...

    @boundary_max_range.setter
    def boundary_max_range(self, arg: float, /) -> None: ...

    @property
    def boundary_zone(self) -> int: ...

    @boundary_zone.setter
    def boundary_zone(self, arg: int, /) -> None: ...

    @property
    def leaf(self) -> bool: ...

    @leaf.setter
    def leaf(self, value: object | None) -> None: ...

    @property
    def size(self) -> float:
        """Side of the cell."""

    @property
    def depth(self) -> int: ...

    @property
    def center(self) -> tuple: ...

    @property
    def children(self) -> list: ...

    @children.setter
    def children(self, value: object | None) -> None: ...

    @property
    def neighbors(self) -> list: ...

    @neighbors.setter
    def neighbors(self, value: object | None) -> None: ...

    def __getitem__(self, key: object | None) -> object: ...

    def __repr__(self) -> str: ...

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
    """

    def __init__(self, field: object | None, minimum_length_limit: object | None = Ellipsis, maximum_length_limit: object | None = float('inf'), risk_epsilon: object | None = 0.01, conservative_tol: object | None = 0.05, conservative: object | None = False, build_tree: object | None = True, size: object | None = None) -> None: ...

    @property
    def root(self) -> object: ...

    @property
    def field(self) -> object: ...

    @property
    def leaves(self) -> object: ...

    @leaves.setter
    def leaves(self, value: object | None) -> None: ...

    @property
    def conservative(self) -> bool: ...

    @conservative.setter
    def conservative(self, value: object | None) -> None: ...

    @property
    def min_sector_size(self) -> float: ...

    @property
    def max_sector_size(self) -> float: ...

    @property
    def risk_epsilon(self) -> float: ...

    @property
    def conservative_tol(self) -> float: ...

    @property
    def size(self) -> object:
        """Width and height of the root cell."""

    @property
    def center(self) -> object:
        """Centre of the root cell."""

    def find_quads_chain(self, points: object | None, max_depth: object | None = None) -> list:
        """
        For each point, the nodes from the root down to the deepest one holding it, at most max_depth levels below the root.
        """

    def find_quad(self, points: object | None, max_depth: object | None = None) -> list:
        """
        For each point, the deepest node holding it (at most max_depth levels down).
        """

    def search_leaves(self, node: object | None) -> object:
        """The set of leaves at or below node."""

    def mark_leaf(self, node: object | None) -> None:
        """Make node a leaf and record it in leaves."""

    def replace_branch(self, node: object | None, key: object | None, new_node: object | None) -> None:
        """
        Put new_node (or None) with its subtree in child slot key of node, keeping leaves up to date.
        """

    def __reduce__(self) -> object: ...

    def __setstate__(self, state: object | None) -> None: ...

def _restore_QuadNode(*args, **kwargs) -> Any:
    """Restore a pickled object: (type, checksum, state)."""

def _restore_QuadTree(*args, **kwargs) -> Any:
    """Restore a pickled object: (type, checksum, state)."""
