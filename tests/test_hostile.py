"""Hostile input: wrong types, shapes, layouts and values, and tampered
pickles, against every public entry point."""

import os
import subprocess
import sys

import numpy as np
import pytest

from hostile_calls import geometries
from vorn.field.perilmap import PerilMap

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.slow
def test_no_hostile_call_crashes_the_interpreter():
    """Each case runs in one subprocess, bracketed by BEGIN/END lines, so a
    crash names the case that caused it."""
    proc = subprocess.run([sys.executable, os.path.join(HERE, "hostile_calls.py")],
                          capture_output=True, text=True, timeout=1800, cwd=HERE)
    begun, ended, outcomes = {}, set(), {}
    for line in proc.stdout.splitlines():
        kind, _, rest = line.partition(" ")
        number, _, tail = rest.partition(" ")
        if kind == "BEGIN":
            begun[number] = tail
        elif kind == "END":
            ended.add(number)
            outcomes[begun[number]] = tail
    unfinished = [label for n, label in begun.items() if n not in ended]
    assert proc.returncode == 0 and not unfinished, (
        f"crashed (exit {proc.returncode}) in {unfinished}\n{proc.stderr[-3000:]}")
    assert len(begun) > 10000
    # SystemError means a C-API misuse (an error returned without an exception set)
    assert not [label for label, out in outcomes.items() if out == "SystemError"]
    assert "leaked" not in proc.stderr


# ---- layouts and dtypes give the same answers as float64 C-contiguous arrays ----

VALUES = np.array([[0.5, 1.0], [3.0, 2.0], [-1.0, 4.0], [2.0, 0.0]])


def layouts():
    strided = np.zeros((8, 2))
    strided[::2] = VALUES
    big_endian = VALUES.astype(">f8")
    return {
        "fortran": np.asfortranarray(VALUES),
        "strided": strided[::2],
        "float32": VALUES.astype(np.float32),
        "int": np.array([[0, 1], [3, 2], [-1, 4], [2, 0]]),
        "object": VALUES.astype(object),
        "big-endian": big_endian,
        "list": VALUES.tolist(),
        "tuple": tuple(map(tuple, VALUES.tolist())),
    }


@pytest.fixture(scope="module")
def fields():
    return PerilMap(geometries()), PerilMap(geometries(), minimum_cell_size=1.0)


FIELD_QUERIES = ["eval", "squared_dist", "squared_dist_list", "gradient", "repulsion_vectors",
                 "contact_points"]
GEOMETRY_QUERIES = ["eval", "squared_dist", "gradient", "repulsion_vector", "contact_point"]


@pytest.mark.parametrize("name", sorted(layouts()))
def test_layouts_answer_like_float64(fields, name):
    data = layouts()[name]
    reference = VALUES if name != "float32" else VALUES.astype(np.float32).astype(float)
    if name == "int":
        reference = data.astype(float)
    for field in fields:
        for query in FIELD_QUERIES:
            np.testing.assert_array_equal(getattr(field, query)(data), getattr(field, query)(reference))
    for geom in geometries():
        for query in GEOMETRY_QUERIES:
            np.testing.assert_array_equal(getattr(geom, query)(data), getattr(geom, query)(reference))


@pytest.mark.skipif(not os.environ.get("VORN_SANITIZED"), reason="only in the sanitizer run")
def test_the_sanitizer_build_is_in_use():
    import vorn.field.perilmap  # noqa: F401  (loads every native library)

    with open("/proc/self/maps") as fh:
        maps = fh.read()
    assert "libasan" in maps and "libubsan" in maps
    # the numerics are linked into libvorn_native
    native = next(line.split()[-1] for line in maps.splitlines() if "libvorn_native" in line)
    with open(native, "rb") as fh:
        assert b"__asan_report" in fh.read()
