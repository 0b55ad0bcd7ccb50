"""
Utility functions of vorn.

Functions
---------
interpolate_along_route
    Evenly spaced samples along a polyline route.
"""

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

    Parameters
    ----------
    route : array_like
        The polyline's vertices, (k, 2) finite rows with k >= 1 (a single
        (x, y) pair counts as one vertex).
    step : float, optional
        The wanted distance between samples when n <= 0; must then be positive
        and finite. Default 0.01.
    n : int, optional
        The number of samples, 0 (default) or less to sample by step, else at
        least 2.
    return_step_n : bool, optional
        Also return the step used and the number of samples. Default False.

    Returns
    -------
    numpy.ndarray or tuple
        The (count, 2) float64 samples; with return_step_n the tuple
        (samples, step_used, count) of an array, a float and an int.

    Raises
    ------
    ValueError
        A route that is not finite (k, 2) rows or has no vertex, n == 1, a
        step that is not positive and finite when n <= 0, or more than 1e8
        samples.
    TypeError
        n that is not an integer, or step that is not a number.
    """
@overload
def interpolate_along_route(route: ArrayLike, step: float = 0.01, n: SupportsIndex = 0, *, return_step_n: Literal[True]) -> tuple[NDArray[float64], float, int]: ...
@overload
def interpolate_along_route(route: ArrayLike, step: float, n: SupportsIndex, return_step_n: Literal[True]) -> tuple[NDArray[float64], float, int]: ...
@overload
def interpolate_along_route(route: ArrayLike, step: float = 0.01, n: SupportsIndex = 0, return_step_n: bool = False) -> NDArray[float64] | tuple[NDArray[float64], float, int]: ...
