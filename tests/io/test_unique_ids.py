"""The unique-id index against a plain in-memory model, across its spill to disk."""

from __future__ import annotations

import random

import pytest

from tesra.io.unique_ids import UniqueIds


def model_answers(preferred_ids):
    taken: dict[str, int] = {}
    answers = []
    for preferred in preferred_ids:
        candidate = preferred
        while candidate in taken:
            suffix = taken[preferred]
            taken[preferred] = suffix + 1
            candidate = f"{preferred}#{suffix}"
        taken[candidate] = 2
        answers.append(candidate)
    return answers


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("memory_count", [1, 16, 100_000])
def test_answers_match_the_model(seed, memory_count):
    rng = random.Random(seed)
    pool = [f"u{i}" for i in range(300)] + ["u1#2", "u1#3", "x", "x#2", ""]
    preferred = [rng.choice(pool) for _ in range(6000)] + [f"fresh{i}" for i in range(9000)]
    rng.shuffle(preferred)
    with UniqueIds("tesra-test-ids-", memory_count=memory_count) as ids:
        answers = [ids.unique(value) for value in preferred]
        if memory_count == 1:
            assert ids._connection is not None  # spilled: the disk road was taken
    assert answers == model_answers(preferred)
    assert len(set(answers)) == len(answers)
