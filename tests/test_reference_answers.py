"""The engine's answers, bit for bit, against the stored ones (see
tests/reference_answers.py)."""

import numpy as np
import pytest

from reference_answers import STORE, compute


@pytest.fixture(scope="module")
def answers():
    return compute()


@pytest.fixture(scope="module")
def stored():
    with np.load(STORE) as data:
        return {name: data[name] for name in data.files}


def test_every_stored_answer_is_computed(answers, stored):
    assert sorted(answers) == sorted(stored)


@pytest.mark.parametrize("prefix", ["direct/", "tree/", "geometry/"])
def test_answers_are_bit_identical(answers, stored, prefix):
    names = [n for n in stored if n.startswith(prefix)]
    assert names
    for name in names:
        got, want = np.asarray(answers[name]), stored[name]
        assert got.dtype == want.dtype and got.shape == want.shape, name
        # bit for bit: compare the bytes (NaN included)
        assert got.tobytes() == want.tobytes(), name
