from tesra import messages
from tesra.messages import gettext_plural, message_format, plural_rules


def test_public_names():
    assert messages.__all__ == [
        "CLDR_VERSION", "ArgumentNode", "DecimalQuantity", "GettextPluralError", "GettextPluralRule", "Message",
        "MessageFormatError", "MessageNode", "MessageOption", "MessageParser", "MessageValue", "PluralType",
        "PoundNode", "SelectNode", "SelectorKind", "TextNode", "format_message", "gettext_category_indexes",
        "gettext_plural_forms", "parse_gettext_plural_forms", "parse_message", "plural_category",
    ]
    namespace: dict = {}
    exec("from tesra.messages import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == sorted(messages.__all__)
    for name in messages.__all__:
        home = next(m for m in (gettext_plural, message_format, plural_rules) if name in m.__all__)
        assert getattr(messages, name) is getattr(home, name)
    assert messages.CLDR_VERSION == "48.2"

