"""Pausing the cyclic collector while a whole document is read or written,
and freeing a large document without holding up other threads."""

from __future__ import annotations

import contextlib
import gc
from collections.abc import Iterator

__all__ = ["collector_paused", "release_in_steps"]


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
    """
    was_on = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_on:
            if gc.get_freeze_count() == 0:
                gc.freeze()
                gc.unfreeze()
            gc.enable()


def release_in_steps(units: dict) -> None:
    """Free the units of a document no one else holds (a table a conversion
    collected, say), one at a time: freed at once, a large document's units
    hold the interpreter lock for as long as that takes (a third of a second
    at 300,000 units), and every other thread (an event loop's above all)
    waits meanwhile."""
    popitem = units.popitem
    while units:
        popitem()
