"""vorn: a spatial risk field for route planning in the plane."""

import importlib
from typing import Any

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
