def set_num_threads(n: int) -> None:
    """Sets the number of threads that large calls use (n >= 1)."""

def get_num_threads() -> int:
    """The number of threads that large calls use."""
