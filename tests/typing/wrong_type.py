"""A user script with a type error: mypy --strict must report it."""

from vorn.field.perilmap import PerilMap

risk: str = PerilMap().eval([[0.0, 0.0]])
