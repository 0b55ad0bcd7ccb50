"""Example data bundled with vorn.

``harbour.json`` is an RGeoJSON field of a small harbour (shore, quay,
breakwater, buoys, a shoal, a wreck, a wind farm: every geometry type) and
``harbour_route.json`` a route through it; ``vorn demo`` draws them.
"""

from importlib import resources
from importlib.resources.abc import Traversable


def path(name: str) -> Traversable:
    """Path of a bundled data file, e.g. ``path("harbour.json")``.

    Parameters
    ----------
    name : str
        The file's name inside the package ``vorn.data``.

    Returns
    -------
    importlib.abc.Traversable
        A path-like object that ``vorn.io.read`` accepts.
    """
    return resources.files(__name__).joinpath(name)
