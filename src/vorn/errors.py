"""Exceptions of vorn."""


class ArrayInputError(ValueError, TypeError):
    """An argument that cannot be read as an array of real numbers.

    It is both a ValueError (the value is unusable) and a TypeError (its
    elements are of the wrong kind), so either ``except`` clause catches it.
    """


class GeometryTypeError(KeyError, ValueError):
    """A geometry dictionary without a "type", or with a type that names no
    registered geometry class.

    It is a KeyError (the "type" key is missing or unknown) and a ValueError
    (the dictionary is unusable), so either ``except`` clause catches it.
    """

    def __str__(self) -> str:
        # the message as written, not quoted as KeyError shows its key
        return BaseException.__str__(self)


class ZeroExtentError(ZeroDivisionError, ValueError):
    """A rectangle of zero width, which no raster can sample.

    It is both a ZeroDivisionError (the pixel aspect divides by the width)
    and a ValueError (the rectangle is unusable).
    """
