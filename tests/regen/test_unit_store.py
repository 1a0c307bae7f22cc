"""The store of a stream's units: each packed as it is spooled and read back as it was."""

from __future__ import annotations

import pytest

from tesra.data.structure import Data, Plural, PluralCategory
from tesra.exporters.regen.unit_store import spool_pickler, unpickled

_PICKLED = 0x80


def _compact_extensions(unit):
    """The unit's plural form holding its extensions in the compact form a reader gives."""
    Plural._tesra_slot_readers_["extensions"].__self__.__set__(unit.plural, (("gettext_index",), "1"))
    return unit


@pytest.mark.parametrize(("unit", "plain"), [
    (Data(source="Open", target="Ouvrir"), True),
    (Data(source="%d file", target="%d fichiers", plural=Plural("%d files", category=PluralCategory.OTHER)), True),
    (_compact_extensions(Data(source="%d file", plural=Plural("%d files", 2, PluralCategory.FEW))), True),
    (Data(source="%d file", plural=Plural("%d files", extensions={"gettext_index": "1"})), True),
    # Extensions of other values than text: pickled.
    (Data(source="%d file", plural=Plural("%d files", extensions={"gettext_index": 1})), False),
], ids=["plain", "plural", "plural-compact-extensions", "plural-extensions", "plural-other-extensions"])
def test_a_unit_is_packed_as_plain_values_where_it_holds_only_them_and_read_back_as_it_was(unit, plain):
    packed = spool_pickler()(unit)
    assert (packed[0] != _PICKLED) == plain
    back = unpickled(packed)
    assert back == unit
    assert back.plural == unit.plural and type(back.plural) is type(unit.plural)
    if unit.plural is not None:
        assert type(back.plural.category) is type(unit.plural.category)
