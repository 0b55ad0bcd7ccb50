"""vorn: a spatial risk field for route planning in the plane."""

import importlib
import operator
import os
import warnings
from typing import Any

from vorn import _threads

__version__ = "0.1.0"

# Submodules reachable as attributes (vorn.field.perilmap, vorn.io, ...),
# imported on first use so that importing vorn stays cheap.
_SUBMODULES = ("cli", "data", "errors", "field", "fn", "io")


def __getattr__(name: str) -> Any:
    # PerilMap is the entry point most users want; import it on first use so
    # that importing a submodule does not load the whole package.
    if name == "PerilMap":
        from vorn.field.perilmap import PerilMap

        return PerilMap
    if name in _SUBMODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module 'vorn' has no attribute {name!r}")


def _default_num_threads() -> int:
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def set_num_threads(n: int) -> None:
    """Sets the number of threads that large calls use.

    Calls with many points (eval, squared_dist, squared_dist_list, gradient,
    repulsion_vectors, contact_points, to_image, the route estimates and the
    quadtree build) split their points in blocks over up to n threads; the
    answers are the same for every n. Small calls run on the calling thread.
    In a process pool or on Dask workers that each run their own calls, set 1.
    """
    if isinstance(n, bool):
        raise TypeError("n must be an integer, got bool")
    try:
        value = operator.index(n)
    except TypeError:
        raise TypeError(f"n must be an integer, got {type(n).__name__}") from None
    if value < 1:
        raise ValueError(f"n must be at least 1, got {value}")
    _threads.set_num_threads(min(value, 1 << 16))


def get_num_threads() -> int:
    """The number of threads that large calls use (see set_num_threads)."""
    return _threads.get_num_threads()


def _threads_at_import() -> int:
    text = os.environ.get("VORN_NUM_THREADS")
    default = _default_num_threads()
    if text is None or text.strip() == "":
        return default
    try:
        value = int(text.strip())
    except ValueError:
        value = 0
    if value < 1:
        warnings.warn(
            f"VORN_NUM_THREADS={text!r} is not a positive integer; using {default} threads",
            RuntimeWarning,
            stacklevel=2,
        )
        return default
    return value


set_num_threads(_threads_at_import())
