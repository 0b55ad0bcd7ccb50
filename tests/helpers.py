"""Helpers shared by the tests: brute-force references and small builders."""

import subprocess
import sys

import numpy as np

from vorn.field.geometry import MultiPointRGJ, PointRGJ


def brute_point_d2(x, parts, metric):
    """Squared distance of each row of x to the nearest row of parts under metric."""
    x = np.atleast_2d(np.asarray(x, float))
    parts = np.atleast_2d(np.asarray(parts, float))
    d = x[:, None, :] - parts[None, :, :]
    return np.einsum("npi,ij,npj->np", d, np.asarray(metric, float), d).min(axis=1)


def scattered_field_geoms(n, seed=0, side=30.0):
    """Points and multipoints with random anisotropic repulsions."""
    rng = np.random.default_rng(seed)
    geoms = []
    for i in range(n):
        a = rng.uniform(0.3, 2.0)
        b = rng.uniform(0.3, 2.0)
        c = rng.uniform(-0.3, 0.3) * np.sqrt(a * b)
        rep = np.array([[a, c], [c, b]])
        if i % 3 == 2:
            geoms.append(MultiPointRGJ(rng.uniform(0, side, size=(3, 2)), rep))
        else:
            geoms.append(PointRGJ(rng.uniform(0, side, size=2), rep))
    return geoms


def tree_nodes(node):
    """All nodes of a quadtree, depth first."""
    out = [node]
    for child in node.children:
        if child is not None:
            out.extend(tree_nodes(child))
    return out


def assert_exits_without_leaks(code):
    """Runs code in a fresh interpreter: it must exit cleanly, with no
    report of leaked objects at exit."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert "leak" not in out.stderr
