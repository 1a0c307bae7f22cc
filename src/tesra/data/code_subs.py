"""The ``sub`` elements inside an inline code's native content.

A code read from TMX or XLIFF (a ``bpt``, ``ph`` ...) holds its native
content as one text; a ``sub`` inside it (a link's title, which a
translator's tool offers for translation) is kept in the code's
``attribute_data``, on a line of its own after any namespace declarations::

    tesra:sub-elements LENGTH START,END[,NAME,VALUE]... ...

LENGTH is the length of the content in characters; each START,END names the
characters one ``sub`` holds, in order, followed by its attributes. Names
and values are percent-encoded (their UTF-8 bytes outside printable ASCII,
and "%", ",", "=" and the space), so the line holds no "=" and a reader of
the namespace declarations passes over it. A writer puts the ``sub``
elements back only while the content has the length recorded: a content
changed since it was read is written as the text it is.
"""

from __future__ import annotations

import re

__all__ = ["SubElement", "content_pieces", "sub_element_data"]

_MARK = "tesra:sub-elements "
_ENCODED = frozenset(b"%,= ")
_ESCAPE = re.compile(r"%([0-9A-F]{2})")
_ENCODED_VALUE = re.compile(r"(?:[!-$&-~]|%[0-9A-F]{2})*")

# (start, end, attributes) of one sub element.
SubElement = tuple[int, int, list[tuple[str, str]]]


def _encode(value: str) -> str:
    return "".join(
        f"%{byte:02X}" if byte < 0x21 or byte > 0x7E or byte in _ENCODED else chr(byte)
        for byte in value.encode("utf-8")
    )


def _decode(value: str) -> str:
    if _ENCODED_VALUE.fullmatch(value) is None:
        raise ValueError(value)
    data = _ESCAPE.sub(lambda found: chr(int(found.group(1), 16)), value)
    return data.encode("latin-1").decode("utf-8")


def _number(value: str) -> int:
    if not (value.isascii() and value.isdigit()):
        raise ValueError(value)
    return int(value)


def sub_element_data(length: int, subs: list[SubElement]) -> str:
    """The line that records ``subs`` in a content of ``length`` characters."""
    spans = (
        ",".join([str(start), str(end), *(_encode(part) for pair in attributes for part in pair)])
        for start, end, attributes in subs
    )
    return _MARK + " ".join([str(length), *spans])


def content_pieces(text: str, attribute_data: str) -> list[str | tuple[list[tuple[str, str]], str]] | None:
    """The content ``text`` cut at its sub elements: runs of text and, for
    each sub, its attributes and its text. None when the code records no sub
    element, or records them for a content of another length."""
    at = attribute_data.find(_MARK)
    while at > 0 and attribute_data[at - 1] != "\n":
        at = attribute_data.find(_MARK, at + 1)
    if at < 0:
        return None
    fields = attribute_data[at + len(_MARK):].partition("\n")[0].split(" ")
    try:
        if _number(fields[0]) != len(text):
            return None
        pieces: list[str | tuple[list[tuple[str, str]], str]] = []
        done = 0
        for span in fields[1:]:
            start, end, *attributes = span.split(",")
            first, last = _number(start), _number(end)
            if not done <= first <= last <= len(text) or len(attributes) % 2:
                return None
            names = [_decode(value) for value in attributes]
            pieces.append(text[done:first])
            pieces.append((list(zip(names[::2], names[1::2])), text[first:last]))
            done = last
    except (ValueError, UnicodeError):
        return None
    pieces.append(text[done:])
    return pieces
