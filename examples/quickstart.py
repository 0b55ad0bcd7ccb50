"""Build a small field and print its risk at a few points."""

import numpy as np

from vorn.field.perilmap import PerilMap

field = PerilMap(
    [
        {"type": "Point", "coordinates": [0, 0], "repulsion": [[1, 0], [0, 1]]},
        {"type": "Point", "coordinates": [4, 1], "repulsion": [[2, 0.5], [0.5, 1]]},
        {"type": "MultiPoint", "coordinates": [[1, 3], [2, 3.5]], "repulsion": [[0.5, 0], [0, 0.5]]},
    ],
    properties=[{"name": "buoy"}, {"name": "wreck"}, {"name": "rocks"}],
)
points = np.array([[0.0, 0.0], [2.0, 1.0], [1.5, 3.2], [6.0, -2.0]])
risk = field.eval(points)
nearest, which = field.squared_dist(points, return_reference=True)
print(f"field of {len(field)} geometries, bbox {field.bbox.tolist()}")
for p, r, w in zip(points, risk, which):
    name = field[int(w)].properties["name"]
    print(f"risk at ({p[0]:5.2f}, {p[1]:5.2f}) = {r:.4f}   nearest: {name}")
