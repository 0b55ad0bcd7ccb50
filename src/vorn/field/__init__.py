"""The risk field, its geometries and its quadtree."""

import importlib
from typing import Any

# Submodules reachable as attributes (vorn.field.perilmap, ...), imported on
# first use.
_SUBMODULES = ("geometry", "kernels", "perilmap", "quadtree")


def __getattr__(name: str) -> Any:
    if name in _SUBMODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module 'vorn.field' has no attribute {name!r}")
