"""Stored answers of the field's queries, kept to show that a change of the
engine gives bit-identical results.

    python tests/reference_answers.py    # rewrite tests/data/reference_answers.npz

Only rewrite the file when answers are meant to change, and say why in the
commit. The fields are built from a fixed seed: every geometry type, with
non-symmetric anisotropic repulsions, a collection, and a Python subclass
that measures its own distances; the queries run on the direct route and on
the quadtree route at several depths.
"""

from pathlib import Path

import numpy as np

from vorn.field.geometry import (
    GeometryCollectionRGJ,
    LineStringRGJ,
    MultiLineStringRGJ,
    MultiPointRGJ,
    PointRGJ,
)
from vorn.field.perilmap import PerilMap

STORE = Path(__file__).resolve().parent / "data" / "reference_answers.npz"


class Stretched(PointRGJ):
    """A point that measures its own distances (the field's slow path)."""

    def squared_dist(self, x, scaled=True, inverted=True):
        return 1.5 * super().squared_dist(x, scaled, inverted)


def repulsion(rng):
    a, b = rng.uniform(0.4, 3.0, size=2)
    c = rng.uniform(-0.3, 0.3) * np.sqrt(a * b)
    skew = rng.uniform(-0.2, 0.2)
    return [[a, c + skew], [c - skew, b]]


def geometries(seed=2024):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(36):
        at = rng.uniform(0, 40, size=2)
        rep = repulsion(rng)
        kind = i % 6
        if kind == 0:
            out.append(PointRGJ(at, rep))
        elif kind == 1:
            out.append(MultiPointRGJ(at + rng.normal(0, 3, size=(4, 2)), rep))
        elif kind == 2:
            out.append(LineStringRGJ(at + np.cumsum(rng.normal(0, 2, size=(6, 2)), 0), rep))
        elif kind == 3:
            parts = [at + np.cumsum(rng.normal(0, 2, size=(k, 2)), 0) for k in (3, 1, 4)]
            out.append(MultiLineStringRGJ(parts, rep))
        elif kind == 4:
            out.append(GeometryCollectionRGJ([
                {"type": "Point", "coordinates": list(at), "repulsion": repulsion(rng)},
                {"type": "LineString", "coordinates": (at + rng.normal(0, 3, size=(3, 2))).tolist(),
                 "repulsion": repulsion(rng)},
            ]))
        else:
            out.append(Stretched(at, rep))
    return out


def points(seed=7):
    rng = np.random.default_rng(seed)
    inside = rng.uniform(-2, 42, size=(90, 2))
    outside = rng.uniform(-60, 100, size=(10, 2))
    return np.concatenate([inside, outside])


def compute():
    """{name: array} of every stored answer."""
    geoms = geometries()
    x = points()
    out = {}
    routes = {"direct": PerilMap(geoms), "tree": PerilMap(geoms, minimum_cell_size=...)}
    for route, f in routes.items():
        for depth in (2, 8):
            out[f"{route}/eval/{depth}"] = f.eval(x, max_depth=depth)
            d, r = f.squared_dist(x, return_reference=True, max_depth=depth)
            out[f"{route}/squared_dist/{depth}"] = d
            out[f"{route}/squared_dist_ref/{depth}"] = r
            out[f"{route}/gradient/{depth}"] = f.gradient(x, max_depth=depth)
        out[f"{route}/squared_dist_list"] = f.squared_dist_list(x, max_depth=8)
        out[f"{route}/euclid"] = f.squared_dist(x, scaled=False, max_depth=8)
        rows, refs = f.repulsion_vectors(x, return_reference=True, max_depth=4)
        out[f"{route}/repulsion_vectors"] = rows
        out[f"{route}/repulsion_vectors_ref"] = refs
        out[f"{route}/contact_points"] = f.contact_points(x, max_depth=4)
        out[f"{route}/find_bbox"] = np.concatenate([f.find_bbox(p, max_depth=6) for p in x[::7]])
        out[f"{route}/image"] = f.to_image(24, margin=2.0, max_depth=8, return_extent=False)
    direct = routes["direct"]
    idxs = np.arange(len(x)) % len(geoms)
    out["direct/eval_per"] = direct.eval_per(x, idxs)
    out["direct/squared_dist_per"] = direct.squared_dist_per(x, idxs)
    out["direct/filted"] = direct.eval(x, filted_idx=[5, 3, 5, -1])
    for i, g in enumerate(geoms[:6]):  # one of each kind
        out[f"geometry/{i}/squared_dist"] = g.squared_dist(x)
        out[f"geometry/{i}/gradient"] = g.gradient(x)
        out[f"geometry/{i}/repulsion_vector"] = g.repulsion_vector(x)
        if not isinstance(g, Stretched):
            out[f"geometry/{i}/contact_point"] = g.contact_point(x, min_dist_select=False)
    return out


if __name__ == "__main__":
    answers = compute()
    STORE.parent.mkdir(exist_ok=True)
    np.savez_compressed(STORE, **answers)
    print(f"wrote {len(answers)} arrays to {STORE}")
