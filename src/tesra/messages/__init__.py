"""Plural rules, gettext plural expressions and message formats.

Callers import from this package rather than from its modules.
"""

from tesra.messages.gettext_plural import GettextPluralError, GettextPluralRule, parse_gettext_plural_forms
from tesra.messages.message_format import (
    ArgumentNode,
    Message,
    MessageFormatError,
    MessageNode,
    MessageOption,
    MessageParser,
    MessageValue,
    PoundNode,
    SelectNode,
    SelectorKind,
    TextNode,
    format_message,
    parse_message,
)
from tesra.messages.plural_rules import (
    CLDR_VERSION,
    DecimalQuantity,
    PluralType,
    gettext_category_indexes,
    gettext_plural_forms,
    plural_category,
)

__all__ = [
    "CLDR_VERSION",
    "ArgumentNode",
    "DecimalQuantity",
    "GettextPluralError",
    "GettextPluralRule",
    "Message",
    "MessageFormatError",
    "MessageNode",
    "MessageOption",
    "MessageParser",
    "MessageValue",
    "PluralType",
    "PoundNode",
    "SelectNode",
    "SelectorKind",
    "TextNode",
    "format_message",
    "gettext_category_indexes",
    "gettext_plural_forms",
    "parse_gettext_plural_forms",
    "parse_message",
    "plural_category",
]
