"""Array kernels shared by the geometry types."""



def segment_repulsion_vectors(x: object | None, p1: object | None, v: object | None, v_dot_v: object | None, metric: object | None) -> object:
    """
    For each query point of x ((n, 2) float64), the vector from the closest point
    of the nearest segment p1[s] + t * v[s], t in [0, 1], to the point, distances
    measured with the 2x2 metric: d.M.d. The closest point of a segment projects
    with the symmetric part of M and is clipped to the segment. p1 and v are
    (L, 2), v_dot_v (L,) positive, all float64 and C-contiguous; L >= 1.
    Returns an (n, 2) float64 array; ties go to the lower segment.
    """
