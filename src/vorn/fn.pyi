"""Utility functions of vorn."""



def interpolate_along_route(route: object | None, step: object | None = 0.01, n: object | None = 0, return_step_n: object | None = False) -> object:
    """
    Samples of the polyline `route` ((k, 2), k >= 1) at evenly spaced arc lengths
    from its first to its last vertex, both included. With n >= 2 there are n
    samples; otherwise max(2, round(length / step) + 1) of them. The step used is
    length / (count - 1). A route of one vertex, or of zero length, gives that
    point once and step 0.0. With return_step_n, returns (samples, step, count).
    """
