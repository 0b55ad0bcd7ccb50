"""
Array kernels shared by the geometry types.

Functions
---------
segment_repulsion_vectors
    Repulsion vectors of query points from a set of segments under a 2x2
    metric.
"""

import numpy
import numpy.typing


def segment_repulsion_vectors(x: numpy.typing.NDArray[numpy.float64], p1: numpy.typing.NDArray[numpy.float64], v: numpy.typing.NDArray[numpy.float64], v_dot_v: numpy.typing.NDArray[numpy.float64], metric: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]:
    """
    For each query point of x ((n, 2) float64), the vector from the closest point
    of the nearest segment p1[s] + t * v[s], t in [0, 1], to the point, distances
    measured with the 2x2 metric: d.M.d. The closest point of a segment projects
    with the symmetric part of M and is clipped to the segment. p1 and v are
    (L, 2), v_dot_v (L,) positive, all float64 and C-contiguous; L >= 1.
    Returns an (n, 2) float64 array; ties go to the lower segment.

    The vectors x - c point from the line towards the query points, as
    LineStringRGJ.repulsion_vector orients them.

    Parameters
    ----------
    x : numpy.ndarray
        (n, 2) float64, C-contiguous, finite: the query points.
    p1 : numpy.ndarray
        (L, 2) float64, C-contiguous, finite: segment start points, L >= 1.
    v : numpy.ndarray
        (L, 2) float64, C-contiguous, finite: segment vectors end - start.
    v_dot_v : numpy.ndarray
        (L,) float64, C-contiguous: squared segment lengths, all positive.
    metric : array_like
        The 2x2 metric M (positive definite), e.g. a geometry's inv_repulsion.

    Returns
    -------
    numpy.ndarray
        (n, 2) float64 vectors x - c.

    Raises
    ------
    TypeError
        An array argument that is not a float64 numpy array (no conversion is
        made).
    ValueError
        A wrong shape, a non-contiguous or non-finite array, no segment,
        disagreeing segment counts, a v_dot_v entry <= 0, or a metric that is
        not positive definite.
    """
