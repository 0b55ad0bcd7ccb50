# The module-level restore functions of the pickling scheme (plain builtin
# functions, so the generator cannot see their parameters).
\.__unpickle_(\w+)$:
    \from typing import Any, SupportsIndex
    def __unpickle_\1(type: type[\1], checksum: SupportsIndex, state: tuple[Any, ...] | None) -> \1:
        \doc
