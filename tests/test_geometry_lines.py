import json

import numpy as np
import pytest

from vorn.field.geometry import (
    GeometryCollectionRGJ,
    LineStringRGJ,
    MultiLineStringRGJ,
    MultiPointRGJ,
    PointRGJ,
    _RGJ_TYPES,
)
from vorn.errors import GeometryTypeError
from vorn.field.kernels import segment_repulsion_vectors
from vorn.field.perilmap import PerilMap


def dense_d2(x, vertices_list, metric, samples=4001):
    """Squared metric distance to polylines, by dense sampling of every segment."""
    x = np.atleast_2d(np.asarray(x, float))
    pts = []
    for verts in vertices_list:
        verts = np.asarray(verts, float)
        if len(verts) == 1:
            pts.append(verts)
        for a, b in zip(verts[:-1], verts[1:]):
            t = np.linspace(0, 1, samples)[:, None]
            pts.append(a + t * (b - a))
    pts = np.concatenate(pts)
    d = x[:, None, :] - pts[None, :, :]
    q = np.einsum("npi,ij,npj->np", d, metric, d)
    return q.min(axis=1), pts[q.argmin(axis=1)]


def assert_matches_sampling(exact, sampled):
    """Sampling can only overestimate a minimum, by at most its resolution."""
    assert np.all(exact <= sampled + 1e-12)
    np.testing.assert_allclose(exact, sampled, rtol=1e-4, atol=2e-6)


def fd_gradient(g, x, h=1e-6):
    return np.stack([(g.eval(x + h * e) - g.eval(x - h * e)) / (2 * h) for e in np.eye(2)], axis=1)


@pytest.fixture
def aniso():
    return np.array([[2.0, 0.6], [0.2, 0.4]])


# ---- kernel -------------------------------------------------------------------


def test_kernel_matches_dense_sampling(aniso):
    rng = np.random.default_rng(0)
    verts = rng.uniform(-3, 3, size=(6, 2))
    line = LineStringRGJ(verts, aniso)
    x = rng.uniform(-5, 5, size=(60, 2))
    metric = np.linalg.inv(aniso)
    v = segment_repulsion_vectors(x, line._p1, line._v, line._v_dot_v, metric)
    d2, closest = dense_d2(x, [verts], metric)
    assert_matches_sampling(np.einsum("ni,ij,nj->n", v, metric, v), d2)
    np.testing.assert_allclose(x - v, closest, atol=2e-3)


def _good():
    p1 = np.array([[0.0, 0.0], [1.0, 0.0]])
    v = np.array([[1.0, 0.0], [0.0, 1.0]])
    return dict(x=np.zeros((3, 2)), p1=p1, v=v, v_dot_v=np.ones(2), metric=np.eye(2))


@pytest.mark.parametrize(
    "change, exc, match",
    [
        (dict(x=np.zeros((3, 2), np.float32)), TypeError, "x must have dtype float64"),
        (dict(x=np.zeros((3, 2), int)), TypeError, "dtype float64"),
        (dict(x=[[0.0, 0.0]]), TypeError, "numpy array"),
        (dict(x=np.asfortranarray(np.zeros((3, 2)))), ValueError, "x must be C-contiguous"),
        (dict(p1=np.zeros((2, 4))[:, ::2]), ValueError, "p1 must be C-contiguous"),
        (dict(x=np.zeros((3, 3))), ValueError, "shape"),
        (dict(x=np.array([[np.nan, 0.0]])), ValueError, "finite"),
        (dict(p1=np.zeros((0, 2)), v=np.zeros((0, 2)), v_dot_v=np.zeros(0)), ValueError, "at least one segment"),
        (dict(v_dot_v=np.array([1.0, 0.0])), ValueError, "v_dot_v must be positive"),
        (dict(v_dot_v=np.ones(3)), ValueError, "same 2 segments"),
        (dict(metric=np.array([[1.0, 0.0], [0.0, -1.0]])), ValueError, "positive definite"),
        (dict(metric=np.eye(3)), ValueError, "2x2"),
    ],
)
def test_kernel_validates(change, exc, match):
    args = _good() | change
    with pytest.raises(exc, match=match):
        segment_repulsion_vectors(*args.values())


# ---- line strings ----------------------------------------------------------------


def test_segment_tables():
    line = LineStringRGJ([[0, 0], [2, 0], [2, 0], [2, 2]])
    assert line.lines_n == 3 and line.RGJType == "LineString"
    np.testing.assert_array_equal(line.points_in_line_pair[1], [[2, 0], [2, 0]])
    np.testing.assert_array_equal(line._p1, [[0, 0], [2, 0], [2, 0]])
    np.testing.assert_array_equal(line._v, [[2, 0], [0, 0], [0, 2]])
    np.testing.assert_array_equal(line._v_dot_v, [4, 1, 4])  # zero length divides by 1
    assert line._p1.flags.c_contiguous and line._v.dtype == np.float64
    np.testing.assert_array_equal(line.bbox, [[0, 0], [2, 2]])


def test_line_string_attributes():
    line = LineStringRGJ([[0, 0], [1, 1]])
    del line._v
    assert line._v is None
    with pytest.raises(NotImplementedError, match="__del__"):
        del line.lines_n
    line.lines_n = np.int64(7)
    assert line.lines_n == 7
    with pytest.raises(TypeError):
        line.lines_n = 1.5
    line.coordinates = np.array([[0.0, 0.0], [0.0, 3.0], [3.0, 3.0]])  # tables now stale
    line._build_segments()
    assert line.lines_n == 2 and line._v.tolist() == [[0, 3], [3, 0]]
    line.set_coordinates([[1, 1], [4, 1]])
    assert line.lines_n == 1 and line.bbox.tolist() == [[1, 1], [4, 1]]
    with pytest.raises(TypeError):
        line._build_segments(1)


@pytest.mark.parametrize("coords", [[], [[0, 0], [1, np.nan]], [[0, 0, 0]], "ab", None])
def test_line_string_rejects_bad_coordinates(coords):
    with pytest.raises((ValueError, TypeError)):
        LineStringRGJ(coords)


def test_line_distances_match_dense_sampling(aniso):
    rng = np.random.default_rng(1)
    lines = [rng.uniform(-3, 3, size=(4, 2)), rng.uniform(-3, 3, size=(3, 2)), [[4.0, 4.0]]]
    x = rng.uniform(-6, 6, size=(80, 2))
    for geom, parts in [(LineStringRGJ(lines[0], aniso), lines[:1]),
                        (MultiLineStringRGJ(lines, aniso), lines)]:
        for scaled, inverted, metric in [(True, True, np.linalg.inv(aniso)),
                                         (True, False, aniso), (False, True, np.eye(2))]:
            d2, _ = dense_d2(x, parts, metric)
            assert_matches_sampling(geom.squared_dist(x, scaled=scaled, inverted=inverted), d2)
        d2, closest = dense_d2(x, parts, np.linalg.inv(aniso))
        np.testing.assert_allclose(geom.eval(x), np.exp(-d2), rtol=1e-4, atol=2e-6)
        np.testing.assert_allclose(geom.contact_point(x), closest, atol=2e-3)
        np.testing.assert_allclose(geom.repulsion_vector(x), x - geom.contact_point(x))
        np.testing.assert_allclose(geom.gradient(x), fd_gradient(geom, x), atol=1e-6)


def test_line_repulsion_vectors():
    line = LineStringRGJ([[0, 0], [2, 0], [2, 2]])
    # beyond an end the projection is clipped to the end point
    np.testing.assert_array_equal(line.repulsion_vector([[-1, 0], [3, 3]]), [[-1, 0], [1, 1]])
    x = np.array([[1.0, 1.0], [5.0, 0.0], [-2.0, 0.0]])
    rows = line.repulsion_vector(x, min_dist_select=False)
    assert rows.shape == (6, 2)  # segment-major: segment 0 for every point, then segment 1
    np.testing.assert_array_equal(rows[:3], [[0, 1], [3, 0], [-2, 0]])
    np.testing.assert_array_equal(rows[3:], [[-1, 0], [3, 0], [-4, 0]])
    one = LineStringRGJ([[1, 1]])  # a single vertex is measured as a point
    assert one.lines_n == 0
    np.testing.assert_array_equal(one.repulsion_vector([[3, 1]]), [[2, 0]])
    np.testing.assert_array_equal(one.repulsion_vector([[3, 1]], min_dist_select=False), [[2, 0]])
    assert one.eval([[1, 1]]).tolist() == [1.0]


# ---- segments whose v.S.v leaves the double range -------------------------------

LONG = [[-1e155, 0.0], [1e155, 0.0]]


def _long_segment_routes():
    """Every route that measures the segment LONG, as (name, geometry or field)."""
    line = LineStringRGJ(LONG)
    return [
        ("line", line),
        ("multiline", MultiLineStringRGJ([LONG, [[0.0, 5e154], [1.0, 5e154]]])),
        ("collection", GeometryCollectionRGJ([{"type": "LineString", "coordinates": LONG}])),
        ("field", PerilMap([line])),
        ("field+tree", PerilMap([line], minimum_cell_size=...)),
    ]


@pytest.mark.parametrize("k", range(5), ids=[name for name, _ in _long_segment_routes()])
def test_long_segment_has_full_risk_on_it(k):
    """v.v = 4e310 overflows: the projection is scaled, not broken."""
    _, g = _long_segment_routes()[k]
    rng = np.random.default_rng(2)
    on = np.vstack([[[0.0, 0.0], [3e154, 0.0], [-1e155, 0.0], [1e155, 0.0]],
                    np.column_stack([rng.uniform(-1e155, 1e155, 300), np.zeros(300)])])
    assert np.all(g.eval(on) == 1.0)
    # one metric unit off the line, and beyond its ends
    near = [[3e154, 1.0], [-2e154, -2.0], [1e155 + 1e140, 0.0], [0.0, 1e155]]
    np.testing.assert_allclose(g.eval(near), [np.exp(-1.0), np.exp(-4.0), 0.0, 0.0], rtol=1e-15)
    if isinstance(g, PerilMap):
        np.testing.assert_array_equal(g.gradient(on), 0.0)
        return
    np.testing.assert_array_equal(g.contact_point(on), on)
    np.testing.assert_array_equal(g.gradient(on), 0.0)
    np.testing.assert_array_equal(g.repulsion_vector(on), 0.0)
    np.testing.assert_array_equal(g.contact_point(near)[:2], [[3e154, 0.0], [-2e154, 0.0]])


def test_long_segment_in_the_kernel_and_unselected_rows():
    line = LineStringRGJ(LONG)
    x = np.array([[3e154, 1.0], [-7e154, 0.0], [2e155, 0.0]])
    assert np.isinf(line._v_dot_v[0])  # the squared length overflows, and is accepted
    v = segment_repulsion_vectors(x, line._p1, line._v, line._v_dot_v, line.inv_repulsion)
    np.testing.assert_array_equal(v, [[0.0, 1.0], [0.0, 0.0], [1e155, 0.0]])
    np.testing.assert_array_equal(line.contact_point(x, min_dist_select=False), line.contact_point(x))


@pytest.mark.parametrize(
    "coords, repulsion, query, risk, contact",
    [
        # v.S.v = 1e200 * 4e120 overflows; one metric unit is 1e-100
        ([[-1e60, 0.0], [1e60, 0.0]], np.eye(2) * 1e-200, [5e59, 1e-100], np.exp(-1), [5e59, 0.0]),
        # v.S.v = 1e-320 and 2e-330 underflow: the closest point is still the end
        ([[0.0, 0.0], [1e-160, 0.0]], None, [3.0, 0.0], np.exp(-9.0), [1e-160, 0.0]),
        ([[0.0, 0.0], [1e-160, 1e-160]], np.eye(2) * 1e10, [1.0, 1.0], np.exp(-2e-10), [1e-160, 1e-160]),
        ([[0.0, 0.0], [1e-160, 1e-160]], np.eye(2) * 1e10, [-1e-160, 3e-160], 1.0, [5e-161, 5e-161]),
    ],
)
def test_segments_beyond_the_ordinary_range(coords, repulsion, query, risk, contact):
    line = LineStringRGJ(coords, repulsion)
    np.testing.assert_allclose(line.eval([query]), [risk], rtol=1e-14)
    # the contact point is right to a tiny fraction of a metric unit
    off = line.contact_point([query])[0] - contact
    assert off @ line.inv_repulsion @ off <= 1e-28


def test_points_needing_the_scaled_projection_leave_their_neighbours_alone(aniso):
    """One point whose w.S.v overflows sends its block of points through the
    per-point route: the others keep the results of the block kernel."""
    line = LineStringRGJ([[0, 0], [2, 1], [3, -1]], aniso * 1e-6)
    x = np.random.default_rng(9).uniform(-3, 3, size=(300, 2))
    alone = [line.squared_dist(x), line.contact_point(x), line.gradient(x)]
    spoilt = np.vstack([x[:100], [[1.5e308, -1.5e308]], x[100:]])
    together = [line.squared_dist(spoilt), line.contact_point(spoilt), line.gradient(spoilt)]
    for a, b in zip(alone, together):
        np.testing.assert_array_equal(np.delete(b, 100, axis=0), a)
    assert together[0][100] == np.inf and np.all(np.isfinite(together[1][100]))


def test_segments_whose_vector_overflows_are_refused():
    with pytest.raises(ValueError, match="coordinates: the segment from row 2 to row 3 is too long"):
        LineStringRGJ([[0, 0], [1, 0], [1.7e308, 0], [-1.7e308, 0]])
    line = LineStringRGJ([[0, 0], [1, 1]])
    with pytest.raises(ValueError, match="too long"):
        line.set_coordinates([[-1.7e308, 0], [1.7e308, 0]])
    np.testing.assert_array_equal(line.coordinates, [[0, 0], [1, 1]])  # nothing changed
    assert line.lines_n == 1
    with pytest.raises(ValueError, match="from row 0 to row 1 of polyline 1 is too long"):
        MultiLineStringRGJ([[(0, 0), (1, 0)], [(0, -1.7e308), (0, 1.7e308)]])


def test_multi_line_string():
    m = MultiLineStringRGJ([[(0, 0), (1, 0)], [(5, 5), (5, 6), (6, 6)]])
    assert m.lines_n == 3 and m.RGJType == "MultiLineString"
    np.testing.assert_array_equal(m.bbox, [[0, 0], [1, 0], [5, 5], [6, 6]])
    np.testing.assert_array_equal(m.repulsion, np.eye(2))
    np.testing.assert_array_equal(m.grad_matrix, 2 * np.eye(2))
    np.testing.assert_array_equal(m.get_center_point(), [3.0, 3.0])
    assert all(isinstance(c, np.ndarray) for c in m.coordinates)
    # no segment joins the end of one polyline to the start of the next
    assert m.squared_dist([[3, 2.5]])[0] == pytest.approx(min(2**2 + 2.5**2, 2**2 + 2.5**2))
    m.set_coordinates([[(0, 0), (0, 1)]])
    assert m.lines_n == 1 and m.bbox.tolist() == [[0, 0], [0, 1]]
    with pytest.raises(ValueError, match="at least one polyline"):
        MultiLineStringRGJ([])
    with pytest.raises(ValueError, match="optional_dim"):
        MultiLineStringRGJ([[(0, 0), (1, 0)]], None, None, 3)


def test_line_features_round_trip(aniso):
    for g in (LineStringRGJ([[0, 0], [1, 2]], aniso, properties={"road": "A1"}),
              MultiLineStringRGJ([[(0, 0), (1, 0)], [(2, 2), (3, 3)]], aniso)):
        feature = json.loads(json.dumps(g.toRGeoJSON()))
        back = _RGJ_TYPES[feature["geometry"]["type"]](**feature["geometry"],
                                                      properties=feature["properties"])
        x = np.random.default_rng(2).normal(size=(10, 2))
        np.testing.assert_array_equal(back.eval(x), g.eval(x))
        assert back.properties == g.properties


# ---- collections ----------------------------------------------------------------


def point_and_line():
    return GeometryCollectionRGJ([
        {"type": "Point", "coordinates": [0, 0], "repulsion": [[1, 0], [0, 1]]},
        {"type": "LineString", "coordinates": [[2, 0], [2, 4]], "repulsion": [[1, 0], [0, 1]]},
    ])


def test_collection_basics():
    c = point_and_line()
    d, ref = c.squared_dist([[1.5, 1]], return_reference=True)
    assert ref.tolist() == [1] and d.tolist() == [0.25]
    assert c.coordinates is None and c.repulsion is None and c.grad_matrix is None
    np.testing.assert_array_equal(c.bbox, [[0, 0], [2, 4]])
    assert c.get_dist_matrix().shape == (2, 2, 2) and c.inv_repulsions.shape == (2, 2, 2)
    np.testing.assert_array_equal(c.get_center_point(), [1, 1])
    np.testing.assert_array_equal(c.contact_point([[1.5, 1], [-1, 0]]), [[2, 1], [0, 0]])
    feature = c.toRGeoJSON()
    assert [g["type"] for g in feature["geometry"]["geometries"]] == ["Point", "LineString"]
    assert feature["geometry"]["geometries"][1] == c.rgjs[1].toRGeoJSON()["geometry"]
    assert json.loads(json.dumps(feature)) == feature
    with pytest.raises(NotImplementedError):
        c.set_coordinates([0, 0])
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        c.rgjs = (1, 2)
    c.rgjs = None
    with pytest.raises(TypeError):
        c.squared_dist([[0, 0]])


def test_collection_ties_and_in_bbox():
    class Counting(PointRGJ):
        asked = 0

        def in_bbox(self, point):
            Counting.asked += 1
            return super().in_bbox(point)

    c = GeometryCollectionRGJ([PointRGJ([0, 0]), PointRGJ([2, 0]), Counting([9, 9])])
    assert c.squared_dist([[1, 0]], return_reference=True)[1].tolist() == [0]
    np.testing.assert_array_equal(c.repulsion_vector([[1, 0]]), [[1, 0]])
    assert c.in_bbox(np.array([2.0, 0.0])) and Counting.asked == 0
    assert not c.in_bbox(np.array([5.0, 5.0])) and Counting.asked == 1


def test_collection_gradient_and_vectors(aniso):
    c = GeometryCollectionRGJ([
        {"type": "MultiPoint", "coordinates": [[0, 0], [3, 1]], "repulsion": aniso.tolist()},
        {"type": "LineString", "coordinates": [[-2, 3], [2, 4]], "repulsion": [[0.5, 0], [0, 2]]},
        {"type": "Point", "coordinates": [-3, -2]},
    ])
    x = np.random.default_rng(4).uniform(-4, 4, size=(50, 2))
    np.testing.assert_allclose(c.gradient(x), fd_gradient(c, x), atol=1e-6)
    np.testing.assert_array_equal(c.gradient(x, min_dist_select=False), c.gradient(x))
    # the selected vector is that of the nearest member, as the member orients it
    ref = c.squared_dist(x, return_reference=True)[1]
    for i in range(len(x)):
        np.testing.assert_allclose(c.repulsion_vector(x[i:i + 1]), c.rgjs[ref[i]].repulsion_vector(x[i:i + 1]))
    assert c.repulsion_vector(x, min_dist_select=False).shape == (2 * 50 + 50 + 50, 2)
    c.set_repulsion(np.eye(2) * 2)
    np.testing.assert_allclose(c.inv_repulsions, np.broadcast_to(np.eye(2) / 2, (3, 2, 2)))
    np.testing.assert_allclose(c.grad_matrixes, np.broadcast_to(np.eye(2), (3, 2, 2)))
    np.testing.assert_allclose(c.gradient(x), fd_gradient(c, x), atol=1e-6)


@pytest.mark.parametrize(
    "members, exc, match",
    [
        ([], ValueError, "at least one member"),
        ([{"coordinates": [0, 0]}], GeometryTypeError, 'no "type"'),
        ([{"type": "Nope"}], GeometryTypeError, "No RGJ class found for type Nope"),
        ([{"type": ["Point"]}], GeometryTypeError, "No RGJ class found"),
        ([None], TypeError, "member 0"),
        ([{"type": "GeometryCollection", "geometries": [{"type": "Point", "coordinates": [0, 0]}]}],
         ValueError, "nested"),
        ([{"type": "Point", "coordinates": [0, np.nan]}], ValueError, "finite"),
    ],
)
def test_collection_rejects_bad_members(members, exc, match):
    with pytest.raises(exc, match=match):
        GeometryCollectionRGJ(members)


@pytest.mark.parametrize(
    "member, message",
    [
        ({"coordinates": [0, 0]}, 'collection member 1 has no "type"'),
        ({"type": "Nope", "coordinates": [0, 0]}, "No RGJ class found for type Nope (collection member 1)"),
    ],
)
def test_collection_member_type_errors_are_key_and_value_errors(member, message):
    members = [{"type": "Point", "coordinates": [0, 0]}, member]
    # either except clause catches it, and it reads as its message, unquoted
    for kind in (KeyError, ValueError):
        with pytest.raises(kind) as info:
            GeometryCollectionRGJ(members)
        assert type(info.value) is GeometryTypeError
        assert str(info.value) == message


def test_every_type_in_a_field():
    geoms = [
        PointRGJ([0, 0]),
        MultiPointRGJ([[5, 5], [6, 4]], [[2, 0], [0, 0.5]]),
        LineStringRGJ([[0, 8], [8, 8], [8, 0]], [[0.5, 0.1], [0.1, 0.3]]),
        MultiLineStringRGJ([[(1, 1), (2, 3)], [(6, 1), (7, 1.5)]]),
        point_and_line(),
    ]
    direct = PerilMap(geoms)
    tree = PerilMap(geoms, minimum_cell_size=...)
    x = np.random.default_rng(5).uniform(-1, 9, size=(500, 2))
    expected = np.max([g.eval(x) for g in geoms], axis=0)
    np.testing.assert_array_equal(direct.eval(x), expected)
    assert np.all(np.abs(tree.eval(x, max_depth=10) - expected) <= 0.01)
    d, ref = direct.squared_dist(x, return_reference=True)
    np.testing.assert_array_equal(d, np.min([g.squared_dist(x) for g in geoms], axis=0))
    # the tree lists a line where its risk reaches epsilon, and only there
    for node in tree.quadtree.leaves:
        cx, cy = node.center
        h = node.size / 2
        gx, gy = np.meshgrid(np.linspace(cx - h, cx + h, 25), np.linspace(cy - h, cy + h, 25))
        grid = np.column_stack([gx.ravel(), gy.ravel()])
        for g, geom in enumerate(geoms):
            assert (g in node.rgj_idx) or geom.eval(grid).max() < 0.01
