"""Property tests over random fields of every geometry type."""

import json
import pickle

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import assume, given, strategies as st  # noqa: E402

from helpers import tree_nodes  # noqa: E402
from vorn import io  # noqa: E402
from vorn.field.geometry import _RGJ_TYPES  # noqa: E402
from vorn.field.perilmap import PerilMap  # noqa: E402
from vorn.field.quadtree import QuadTree  # noqa: E402

coord = st.floats(-20, 20, allow_nan=False, allow_infinity=False)
point = st.tuples(coord, coord).map(list)


@st.composite
def repulsions(draw):
    """A 2x2 matrix whose symmetric part is positive definite, often not symmetric."""
    sx, sy = draw(st.floats(0.3, 3.0)), draw(st.floats(0.3, 3.0))
    rho, skew = draw(st.floats(-0.8, 0.8)), draw(st.floats(-0.5, 0.5))
    c = rho * sx * sy
    return [[sx * sx, c + skew * sx * sy], [c - skew * sx * sy, sy * sy]]


def simple_geometry():
    return st.one_of(
        st.fixed_dictionaries({"type": st.just("Point"), "coordinates": point, "repulsion": repulsions()}),
        st.fixed_dictionaries({"type": st.just("MultiPoint"), "coordinates": st.lists(point, min_size=1, max_size=4),
                               "repulsion": repulsions()}),
        st.fixed_dictionaries({"type": st.just("LineString"), "coordinates": st.lists(point, min_size=1, max_size=5),
                               "repulsion": repulsions()}),
        st.fixed_dictionaries({"type": st.just("MultiLineString"),
                               "coordinates": st.lists(st.lists(point, min_size=1, max_size=4), min_size=1, max_size=3),
                               "repulsion": repulsions()}),
    )


def geometry():
    collection = st.fixed_dictionaries({"type": st.just("GeometryCollection"),
                                        "geometries": st.lists(simple_geometry(), min_size=1, max_size=3)})
    return st.one_of(simple_geometry(), simple_geometry(), collection)


def build(d):
    return _RGJ_TYPES[d["type"]](**{k: v for k, v in d.items() if k != "type"})


fields = st.lists(geometry(), min_size=1, max_size=8)
unit_points = st.lists(st.tuples(st.floats(0, 1), st.floats(0, 1)), min_size=1, max_size=30)


def inside(tree, unit):
    u = np.asarray(unit, dtype=float)
    return tree.center - tree.size / 2 + u * tree.size


@given(fields, unit_points, st.integers(0, 10))
def test_quadtree_route_within_epsilon(docs, unit, depth):
    geoms = [build(d) for d in docs]
    direct, tree = PerilMap(geoms), PerilMap(geoms, minimum_cell_size=...)
    x = inside(tree.quadtree, unit)
    a, b = direct.eval(x), tree.eval(x, max_depth=depth)
    assert np.all(np.abs(a - b) <= tree.quadtree.risk_epsilon) and np.all(b <= a)
    d_direct, r_direct = direct.squared_dist(x, return_reference=True)
    d_tree, r_tree = tree.squared_dist(x, return_reference=True, max_depth=depth)
    near = np.exp(-d_direct) >= tree.quadtree.risk_epsilon
    np.testing.assert_array_equal(d_tree[near], d_direct[near])
    np.testing.assert_array_equal(r_tree[near], r_direct[near])


def listing(tree):
    return {(n.center, n.size): sorted(n.rgj_idx.tolist()) for n in tree_nodes(tree.root) if len(n.rgj_idx)}


@given(fields, st.lists(geometry(), min_size=1, max_size=6),
       st.lists(st.tuples(st.sampled_from(["add", "field", "del"]), st.integers(0, 10**6)), min_size=1, max_size=6),
       unit_points)
def test_edits_match_a_fresh_field(start, extra, ops, unit):
    field = PerilMap([build(d) for d in start], minimum_cell_size=...)
    pool = [build(d) for d in extra]
    reference = list(field.rgjs)
    for op, k in ops:
        if op == "add" and pool:
            g = pool.pop()
            field.addRGJ(g)
            reference.append(g)
        elif op == "field" and pool:
            batch, pool = pool[:2], pool[2:]
            field.addField(batch)
            reference += batch
        elif op == "del" and len(reference) > 1:
            i = k % len(reference)
            field.delRGJ(i)
            del reference[i]
    assert field.rgjs == reference
    t = field.quadtree
    probe = PerilMap(reference, center_point=t.center, size=t.size)
    fresh = QuadTree(probe, minimum_length_limit=t.min_sector_size, maximum_length_limit=t.max_sector_size)
    assert listing(t) == listing(fresh)
    x = inside(t, unit)
    assert np.all(np.abs(field.eval(x, max_depth=10) - PerilMap(reference).eval(x)) <= t.risk_epsilon)


def part_distances(geom, x):
    """Squared distance of every point to every part (for spotting ties)."""
    contacts = geom.contact_point(x, min_dist_select=False).reshape(-1, len(x), 2)
    d = x[None] - contacts
    return np.einsum("pni,ij,pnj->pn", d, geom.inv_repulsion, d)


@given(simple_geometry(), st.lists(point, min_size=1, max_size=10))
def test_gradient_matches_finite_differences(doc, pts):
    geom = build(doc)
    field = PerilMap([geom])
    x = np.asarray(pts, dtype=float)
    parts = np.sort(part_distances(geom, x), axis=0)
    smooth = np.ones(len(x), bool) if len(parts) == 1 else parts[1] - parts[0] > 1e-3
    assume(smooth.any())
    x = x[smooth]
    h = 1e-6
    fd = np.stack([(field.eval(x + h * e) - field.eval(x - h * e)) / (2 * h) for e in np.eye(2)], 1)
    # central differences err by about h times the jump of the second
    # derivative, which the risk has at the ends of segments
    np.testing.assert_allclose(field.gradient(x), fd, atol=2e-5, rtol=1e-4)
    np.testing.assert_allclose(geom.gradient(x), fd, atol=2e-5, rtol=1e-4)


@given(fields, st.booleans(), unit_points)
def test_pickle_round_trip(docs, with_tree, unit):
    field = PerilMap([build(d) for d in docs], minimum_cell_size=... if with_tree else None,
                     extra_info={"source": "property test"})
    back = pickle.loads(pickle.dumps(field))
    x = inside(field.quadtree, unit) if with_tree else np.asarray(unit, float) * 40 - 20
    np.testing.assert_array_equal(back.eval(x, max_depth=6), field.eval(x, max_depth=6))
    assert back.toRGeoJSON() == field.toRGeoJSON()
    if with_tree:
        assert back.quadtree.field is back and listing(back.quadtree) == listing(field.quadtree)


@given(fields, unit_points)
def test_geojson_round_trip(docs, unit):
    field = PerilMap([build(d) for d in docs], extra_info={"name": "x", "tags": [1, 2]})
    doc = json.loads(json.dumps(field.toRGeoJSON()))
    back = io.read(doc)
    assert back.toRGeoJSON() == field.toRGeoJSON()
    x = np.asarray(unit, float) * 40 - 20
    np.testing.assert_array_equal(back.eval(x), field.eval(x))
