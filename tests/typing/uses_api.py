"""A user script written against vorn's API: mypy --strict accepts it."""

import numpy as np
import numpy.typing as npt

from vorn import io
from vorn.field.geometry import LineStringRGJ, PointRGJ
from vorn.field.perilmap import PerilMap
from vorn.fn import interpolate_along_route

field = PerilMap(
    [PointRGJ([0.0, 0.0]), LineStringRGJ([[2.0, 0.0], [2.0, 4.0]], [[2.0, 0.0], [0.0, 0.5]])],
    minimum_cell_size=...,
)
points = np.array([[1.0, 1.0], [3.0, 2.0]])
risk: npt.NDArray[np.float64] = field.eval(points, max_depth=8)
d2: npt.NDArray[np.float64] = field.squared_dist(points)
d2_ref, nearest = field.squared_dist(points, return_reference=True)
vectors, owners = field.repulsion_vectors(points, return_reference=True)
owner_index: npt.NDArray[np.intp] = owners
grad: npt.NDArray[np.float64] = field.gradient(points)
image, extent = field.to_image(100, margin=1.0)
bare_image: npt.NDArray[np.float64] = field.to_image(100, return_extent=False)
area: float = float(field.estimate_route_area([[0.0, 0.0], [4.0, 4.0]], step=0.1))
samples: npt.NDArray[np.float64] = interpolate_along_route(np.array([[0.0, 0.0], [1.0, 1.0]]))
field.addRGJ({"type": "Point", "coordinates": [5.0, 5.0], "repulsion": [[1.0, 0.0], [0.0, 1.0]]})
field.delRGJ([0])
io.write(field, "/dev/null")
print(len(field), risk.max(), d2.min(), d2_ref.shape, nearest.dtype, grad.shape, extent[0],
      bare_image.shape, area, samples.shape, image.shape, vectors.shape, owner_index.dtype)
