"""Example data bundled with vorn."""

from importlib import resources


def path(name):
    """Path of a bundled data file, e.g. path("harbour.json")."""
    return resources.files(__name__).joinpath(name)
