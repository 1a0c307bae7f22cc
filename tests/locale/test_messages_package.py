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



def test_plural_rules_load_without_the_message_parser():
    # Writing a PO file asks for plural rules only; the package must not load
    # its message-format parser with them.
    import subprocess
    import sys

    code = (
        "import sys; from tesra.messages import gettext_plural_forms; gettext_plural_forms('de');"
        "print('tesra.messages.message_format' in sys.modules)"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "False"
