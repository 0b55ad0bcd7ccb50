"""Exceptions of vorn."""


class ArrayInputError(ValueError, TypeError):
    """An argument that cannot be read as an array of real numbers.

    It is both a ValueError (the value is unusable) and a TypeError (its
    elements are of the wrong kind), so either ``except`` clause catches it.
    """


class ZeroExtentError(ZeroDivisionError, ValueError):
    """A rectangle of zero width, which no raster can sample.

    It is both a ZeroDivisionError (the pixel aspect divides by the width)
    and a ValueError (the rectangle is unusable).
    """
