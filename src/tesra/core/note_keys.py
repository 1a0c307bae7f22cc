"""The comment extension that tells a note on a unit's translation from a
note on the unit.

A unit that holds its one translation in its own fields (a document of one
target language read from XLIFF, a unit narrowed to one target) keeps that
translation's notes among its comments, after its own, each with
``annotates`` set to ``target``: the XLIFF writers write it as a note that
annotates the target, the TMX writers into the translation's ``tuv``. The
XLIFF reader sets it on every note that annotates the target, and puts the
note on the translation where the unit has one.
"""

from __future__ import annotations

from typing import Any

ANNOTATES = "annotates"
TARGET = "target"


def is_target_note(comment: Any) -> bool:
    """Whether the comment is a note on the unit's translation."""
    return comment.extensions.get(ANNOTATES) == TARGET


def mark_target_note(comment: Any) -> None:
    comment.extensions[ANNOTATES] = TARGET
