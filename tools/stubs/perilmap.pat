# Typed overloads of vorn.field.perilmap where a flag changes the type of the
# result (loaded by tools/stubs.py).

vorn\.field\.perilmap\.PerilMap\.__getitem__$:
    \from typing import Any, SupportsIndex, SupportsInt, overload
    \from collections.abc import Iterable
    \from numpy import integer
    \from vorn.field.geometry.base import RGJGeometry
    @overload
    def __getitem__(self, key: int | integer[Any]) -> RGJGeometry:
        \doc
    @overload
    def __getitem__(self, key: Iterable[SupportsInt]) -> list[RGJGeometry]: ...
    @overload
    def __getitem__(self, key: slice) -> None: ...

vorn\.field\.perilmap\.PerilMap\.squared_dist$:
    \from typing import Literal, SupportsIndex, overload
    \from collections.abc import Iterable
    \from numpy import float64, intp
    \from numpy.typing import ArrayLike, NDArray
    @overload
    def squared_dist(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, scaled: bool = True, inverted: bool = True, return_reference: Literal[False] = False, max_depth: SupportsIndex | None = 2) -> NDArray[float64]:
        \doc
    @overload
    def squared_dist(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, scaled: bool = True, inverted: bool = True, *, return_reference: Literal[True], max_depth: SupportsIndex | None = 2) -> tuple[NDArray[float64], NDArray[intp | float64]]: ...
    @overload
    def squared_dist(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None, scaled: bool, inverted: bool, return_reference: Literal[True], max_depth: SupportsIndex | None = 2) -> tuple[NDArray[float64], NDArray[intp | float64]]: ...
    @overload
    def squared_dist(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, scaled: bool = True, inverted: bool = True, return_reference: bool = False, max_depth: SupportsIndex | None = 2) -> NDArray[float64] | tuple[NDArray[float64], NDArray[intp | float64]]: ...

vorn\.field\.perilmap\.PerilMap\.(?P<name>repulsion_vectors|contact_points)$:
    \from typing import Literal, SupportsIndex, overload
    \from collections.abc import Iterable
    \from numpy import float64, intp
    \from numpy.typing import ArrayLike, NDArray
    @overload
    def \name(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: Literal[False] = False, max_depth: SupportsIndex | None = 3) -> NDArray[float64]:
        \doc
    @overload
    def \name(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, *, return_reference: Literal[True], max_depth: SupportsIndex | None = 3) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def \name(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None, min_dist_select: bool, return_reference: Literal[True], max_depth: SupportsIndex | None = 3) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def \name(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: bool = False, max_depth: SupportsIndex | None = 3) -> NDArray[float64] | tuple[NDArray[float64], NDArray[intp]]: ...

vorn\.field\.perilmap\.PerilMap\.(?P<name>_repulsion_vectors_flat|_contact_points_flat)$:
    \from typing import Literal, SupportsIndex, overload
    \from collections.abc import Iterable
    \from numpy import float64, intp
    \from numpy.typing import ArrayLike, NDArray
    @overload
    def \name(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: Literal[False] = False) -> NDArray[float64]:
        \doc
    @overload
    def \name(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, *, return_reference: Literal[True]) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def \name(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None, min_dist_select: bool, return_reference: Literal[True]) -> tuple[NDArray[float64], NDArray[intp]]: ...
    @overload
    def \name(self, points: ArrayLike, filted_idx: Iterable[SupportsIndex] | None = None, min_dist_select: bool = True, return_reference: bool = False) -> NDArray[float64] | tuple[NDArray[float64], NDArray[intp]]: ...

vorn\.field\.perilmap\.PerilMap\.__calculate_center_point__$:
    \from typing import Any, Literal, overload
    \from numpy.typing import NDArray
    @overload
    def __calculate_center_point__(self, suggest_size: Literal[False] = False) -> NDArray[Any]:
        \doc
    @overload
    def __calculate_center_point__(self, suggest_size: Literal[True]) -> tuple[NDArray[Any], NDArray[Any]]: ...
    @overload
    def __calculate_center_point__(self, suggest_size: bool = False) -> NDArray[Any] | tuple[NDArray[Any], NDArray[Any]]: ...

vorn\.field\.perilmap\.PerilMap\.to_image$:
    \from typing import Literal, SupportsFloat, SupportsIndex, overload
    \from collections.abc import Iterable
    \from numpy import float64
    \from numpy.typing import ArrayLike, NDArray
    @overload
    def to_image(self, resolution: SupportsIndex = 200, margin: SupportsFloat = 0.0, center_point: ArrayLike | None = None, size: ArrayLike | None = None, filted_idx: Iterable[SupportsIndex] | None = None, return_extent: Literal[True] = True, max_depth: SupportsIndex | None = 2) -> tuple[NDArray[float64], list[float]]:
        \doc
    @overload
    def to_image(self, resolution: SupportsIndex = 200, margin: SupportsFloat = 0.0, center_point: ArrayLike | None = None, size: ArrayLike | None = None, filted_idx: Iterable[SupportsIndex] | None = None, *, return_extent: Literal[False], max_depth: SupportsIndex | None = 2) -> NDArray[float64]: ...
    @overload
    def to_image(self, resolution: SupportsIndex, margin: SupportsFloat, center_point: ArrayLike | None, size: ArrayLike | None, filted_idx: Iterable[SupportsIndex] | None, return_extent: Literal[False], max_depth: SupportsIndex | None = 2) -> NDArray[float64]: ...
    @overload
    def to_image(self, resolution: SupportsIndex = 200, margin: SupportsFloat = 0.0, center_point: ArrayLike | None = None, size: ArrayLike | None = None, filted_idx: Iterable[SupportsIndex] | None = None, return_extent: bool = True, max_depth: SupportsIndex | None = 2) -> NDArray[float64] | tuple[NDArray[float64], list[float]]: ...

vorn\.field\.perilmap\.__unpickle_PerilMap$:
    \from typing import Any
    def __unpickle_PerilMap(*args: Any, **kwargs: Any) -> Any:
        \doc
