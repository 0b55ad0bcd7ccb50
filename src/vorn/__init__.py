"""vorn: a spatial risk field for route planning in the plane."""

from typing import Any

__version__ = "0.1.0"


def __getattr__(name: str) -> Any:
    # PerilMap is the entry point most users want; import it on first use so
    # that importing a submodule does not load the whole package.
    if name == "PerilMap":
        from vorn.field.perilmap import PerilMap

        return PerilMap
    raise AttributeError(f"module 'vorn' has no attribute {name!r}")
