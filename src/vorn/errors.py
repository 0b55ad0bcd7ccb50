"""Exceptions of vorn."""


class ArrayInputError(ValueError, TypeError):
    """An argument that cannot be read as an array of real numbers.

    It is both a ValueError (the value is unusable) and a TypeError (its
    elements are of the wrong kind), so either ``except`` clause catches it.
    """
