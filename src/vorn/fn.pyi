"""Utility functions of vorn."""

from typing import Literal, SupportsIndex, overload

from numpy import float64
from numpy.typing import ArrayLike, NDArray


@overload
def interpolate_along_route(route: ArrayLike, step: float = 0.01, n: SupportsIndex = 0, return_step_n: Literal[False] = False) -> NDArray[float64]:
    """
    Samples of the polyline `route` ((k, 2), k >= 1) at evenly spaced arc lengths
    from its first to its last vertex, both included. With n >= 2 there are n
    samples; otherwise max(2, round(length / step) + 1) of them. The step used is
    length / (count - 1). A route of one vertex, or of zero length, gives that
    point once and step 0.0. With return_step_n, returns (samples, step, count).
    """
@overload
def interpolate_along_route(route: ArrayLike, step: float = 0.01, n: SupportsIndex = 0, *, return_step_n: Literal[True]) -> tuple[NDArray[float64], float, int]: ...
@overload
def interpolate_along_route(route: ArrayLike, step: float, n: SupportsIndex, return_step_n: Literal[True]) -> tuple[NDArray[float64], float, int]: ...
@overload
def interpolate_along_route(route: ArrayLike, step: float = 0.01, n: SupportsIndex = 0, return_step_n: bool = False) -> NDArray[float64] | tuple[NDArray[float64], float, int]: ...
