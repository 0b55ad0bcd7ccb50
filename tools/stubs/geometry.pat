# Typed overloads where a flag changes the type of the result.

vorn\.field\.geometry\.collection\.GeometryCollectionRGJ\.squared_dist$:
    \from typing import Any, Literal, overload
    \from numpy.typing import ArrayLike, NDArray
    \from numpy import float64, int64
    @overload
    def squared_dist(self, x: ArrayLike, scaled: bool = True, inverted: bool = True, return_reference: Literal[False] = False, **kwargs: Any) -> NDArray[float64]:
        \doc
    @overload
    def squared_dist(self, x: ArrayLike, scaled: bool = True, inverted: bool = True, *, return_reference: Literal[True], **kwargs: Any) -> tuple[NDArray[float64], NDArray[int64]]: ...
    @overload
    def squared_dist(self, x: ArrayLike, scaled: bool, inverted: bool, return_reference: Literal[True], **kwargs: Any) -> tuple[NDArray[float64], NDArray[int64]]: ...
    @overload
    def squared_dist(self, x: ArrayLike, scaled: bool = True, inverted: bool = True, return_reference: bool = False, **kwargs: Any) -> NDArray[float64] | tuple[NDArray[float64], NDArray[int64]]: ...

vorn\.fn\.interpolate_along_route$:
    \from typing import Literal, SupportsIndex, overload
    \from numpy.typing import ArrayLike, NDArray
    \from numpy import float64
    @overload
    def interpolate_along_route(route: ArrayLike, step: float = 0.01, n: SupportsIndex = 0, return_step_n: Literal[False] = False) -> NDArray[float64]:
        \doc
    @overload
    def interpolate_along_route(route: ArrayLike, step: float = 0.01, n: SupportsIndex = 0, *, return_step_n: Literal[True]) -> tuple[NDArray[float64], float, int]: ...
    @overload
    def interpolate_along_route(route: ArrayLike, step: float, n: SupportsIndex, return_step_n: Literal[True]) -> tuple[NDArray[float64], float, int]: ...
    @overload
    def interpolate_along_route(route: ArrayLike, step: float = 0.01, n: SupportsIndex = 0, return_step_n: bool = False) -> NDArray[float64] | tuple[NDArray[float64], float, int]: ...
