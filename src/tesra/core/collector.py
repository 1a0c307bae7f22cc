"""Pausing the cyclic collector while a whole document is read or written,
and freeing a large document without holding up other threads."""

from __future__ import annotations

import contextlib
import gc
from collections.abc import Iterator

__all__ = ["collector_paused", "release_in_steps"]


class _Moved:
    """What the pauses moved into the oldest generation, counted where the
    collector's own rule counts only objects it promotes there itself (it
    never counts objects moved by a freeze): a full collection once what
    survived doubled what was tracked after the last one."""

    __slots__ = ("since_look", "long_lived", "full_collections")

    def __init__(self) -> None:
        # Objects the pauses moved since tracked objects were last counted.
        self.since_look = 0
        # Tracked objects after the last full collection (or at the first
        # pause after it); -1 before the first pause.
        self.long_lived = -1
        # The collector's count of full collections when last looked at.
        self.full_collections = -1


_moved = _Moved()


@contextlib.contextmanager
def collector_paused() -> Iterator[None]:
    """Every unit a reader builds, or a writer reads, stays alive in its
    document, so the cyclic collector would walk the document again and
    again and find nothing to free (units hold no cycles); it is paused
    meanwhile. A writer adds to the document too: the first read of a
    record's lazy field stores the empty value it makes then.

    Resumed, it would first walk every object made during the pause to find
    the same nothing; instead they join the oldest generation at once
    (freezing and unfreezing moves lists, it walks no object), where the
    next full collection sees them as usual. Objects a caller froze itself
    are left frozen: then the collector resumes as is.

    The collector starts a full collection only when objects it promoted
    itself pass a quarter of those it kept at the last one, and it never
    counts objects moved this way: any reference cycle made and dropped
    under a pause would stay until some full collection, and a process that
    does little but read and regenerate would grow without end. So the
    pause counts them instead (``_resumed``).
    """
    was_on = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_on:
            if gc.get_freeze_count() == 0:
                _resumed()
            gc.enable()


def _resumed() -> None:
    """Moves what the pause made into the oldest generation and counts it;
    runs a full collection once tracked objects doubled since the last one.
    The objects are counted only after a quarter of the long-lived ones
    were moved (a walk of their list, an eighth of a collection's cost, paid
    once per that many objects made), and only what survived then counts: a
    document read and dropped since is not, so a process that reads large
    documents one after another, or holds millions of objects and pauses
    often, does not collect for them. Doubling, not the collector's own
    quarter: what a pause keeps is mostly documents the caller holds, which
    a collection walks for nothing (a process running many short reads and
    regenerations collected three times as often at a quarter); memory
    stays within twice what survives."""
    state = _moved
    made = gc.get_count()[0]  # objects made under the pause, less those freed
    gc.freeze()
    full_collections = gc.get_stats()[-1]["collections"]
    tracked = -1
    if full_collections != state.full_collections:
        # A full collection since the last pause (or none before): what is
        # tracked now is the base, this pause's objects included, so that
        # reading one large document never starts a collection by itself.
        state.long_lived = gc.get_freeze_count()
        state.full_collections = full_collections
        state.since_look = 0
    else:
        state.since_look += made
        if state.since_look > state.long_lived >> 2:
            state.since_look = 0
            tracked = gc.get_freeze_count()
            if tracked <= 2 * state.long_lived:
                tracked = -1
    gc.unfreeze()
    if tracked >= 0:
        gc.enable()
        freed = gc.collect()
        state.long_lived = max(tracked - freed, 0)
        state.full_collections = gc.get_stats()[-1]["collections"]


def release_in_steps(units: dict) -> None:
    """Free the units of a document no one else holds (a table a conversion
    collected, say), one at a time: freed at once, a large document's units
    hold the interpreter lock for as long as that takes (a third of a second
    at 300,000 units), and every other thread (an event loop's above all)
    waits meanwhile."""
    popitem = units.popitem
    while units:
        popitem()
