"""The engine's table of CLDR's rules for whole counts (native/core/src/po/
cldr_plural_rules.inc), made from the host's CLDR data: each language's rule
as a gettext expression, with the category of each of its forms. Run as a
script to write the table again after the CLDR data changes; the tests
compare the file with what this makes."""

from __future__ import annotations

import sys
from pathlib import Path

from tesra._data.cldr_plural_rules import CARDINAL_RULES, CLDR_VERSION
from tesra.messages.plural_rules import gettext_category_indexes, gettext_plural_forms

TABLE = Path(__file__).resolve().parents[2] / "native" / "core" / "src" / "po" / "cldr_plural_rules.inc"
_CODES = {"zero": "Z", "one": "O", "two": "T", "few": "F", "many": "M", "other": "X"}


def engine_table() -> str:
    groups: dict[tuple[str, tuple[str, ...]], list[str]] = {}
    for key in CARDINAL_RULES:
        categories = tuple(category.value for category in gettext_category_indexes(key))
        groups.setdefault((gettext_plural_forms(key), categories), []).append(key)
    lines = [
        f"// CLDR {CLDR_VERSION}'s cardinal rules for whole counts, each as a gettext",
        "// rule whose forms stand in CLDR's order, with the category of each form.",
        "// Made by tests/po/engine_plural_table.py from the host's CLDR data: do not edit.",
    ]
    for (rule, categories), keys in groups.items():
        codes = ", ".join(_CODES[category] for category in categories)
        lines.append(f'{{"{" ".join(keys)}",')
        lines.append(f' "{rule}",')
        lines.append(f" {{{codes}}}}},")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    TABLE.write_text(engine_table(), encoding="utf-8")
    sys.stdout.write(f"written {TABLE}\n")
