"""Plural rules, gettext plural expressions and message formats.

Callers import from this package rather than from its modules.
"""

from tesra.core.lazy import lazy_getattr as _lazy_getattr

# Each name is loaded from its module when first used: writing a PO file
# needs the plural rules, not the message-format parser.
_HOMES = {
    "tesra.messages.gettext_plural": ("GettextPluralError", "GettextPluralRule", "parse_gettext_plural_forms"),
    "tesra.messages.message_format": (
        "ArgumentNode",
        "Message",
        "MessageFormatError",
        "MessageNode",
        "MessageOption",
        "MessageParser",
        "MessageValue",
        "PoundNode",
        "SelectNode",
        "SelectorKind",
        "TextNode",
        "format_message",
        "parse_message",
    ),
    "tesra.messages.plural_rules": (
        "CLDR_VERSION",
        "DecimalQuantity",
        "PluralType",
        "gettext_category_indexes",
        "gettext_plural_forms",
        "plural_category",
    ),
}
_MODULE_OF = {name: module for module, names in _HOMES.items() for name in names}

# Constants, then classes, then functions, each in name order.
__all__ = sorted(_MODULE_OF, key=lambda name: (not name.isupper(), not name[0].isupper(), name))


__getattr__ = _lazy_getattr(__name__, _MODULE_OF)


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
