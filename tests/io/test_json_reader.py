"""The incremental JSON reader: extents, grammar checks, limits and offsets."""

from __future__ import annotations

import io

import pytest

from tesra.io import legacy_json_stream
from tesra.io.legacy_json_stream import _JsonStreamReader


class Trickle(io.StringIO):
    """A text stream that hands out at most ``step`` characters per read."""

    def __init__(self, text, step):
        super().__init__(text)
        self.step = step

    def read(self, size=-1):
        return super().read(min(size, self.step))


CHUNKINGS = pytest.mark.parametrize("step", [1, 3, 65536], ids=["1", "3", "whole"])


def reader(text, step=65536):
    return _JsonStreamReader(Trickle(text, step))


ERRORS = [
    ("skip_value", '{"a" 1}', "Expected ':', got '1' at character offset 6"),
    ("skip_value", "", "Expected a JSON value at character offset 0"),
    ("skip_value", " \u00a0\u3000", "Expected a JSON value at character offset 3"),
    ("skip_value", "@", "Unexpected JSON character '@' at character offset 0"),
    ("skip_value", '"ab', "Unterminated JSON string at character offset 3"),
    ("skip_value", '"a\x01"', "Unescaped control character in JSON string at character offset 2"),
    ("skip_value", '"a\\x"', "Invalid JSON escape at character offset 3"),
    ("skip_value", '"a\\u12g4"', "Invalid JSON unicode escape at character offset 6"),
    ("skip_value", "{1: 2}", "Expected a JSON string at character offset 1"),
    ("skip_value", '{"a":1,}', "Expected a JSON string at character offset 7"),
    ("skip_value", '{"a": 1 "b"}', "Expected ',' or '}' in JSON object at character offset 8"),
    ("skip_value", "[1 2]", "Expected ',' or ']' in JSON array at character offset 3"),
    ("skip_value", "[1,", "Expected a JSON value at character offset 3"),
    ("skip_value", '{"a": 1', "Unexpected end of JSON input at character offset 7"),
    ("skip_value", "01", "Leading zero in JSON number at character offset 1"),
    ("skip_value", "-", "Invalid JSON number at character offset 1"),
    ("skip_value", "1.", "Expected digit after JSON decimal point at character offset 2"),
    ("skip_value", "1e+", "Expected digit in JSON exponent at character offset 3"),
    ("skip_value", "12a", "Invalid character after JSON value at character offset 2"),
    ("skip_value", "tru", "Unexpected end of JSON input at character offset 3"),
    ("skip_value", "trux", "Invalid JSON literal; expected 'true' at character offset 3"),
    ("read_raw_value", "", "Expected a JSON value at character offset 0"),
    ("read_raw_value", '"abc', "Unterminated JSON string at character offset 4"),
    ("read_raw_value", '"abc\\', "Unterminated JSON string at character offset 5"),
    ("read_raw_value", "[1, 2}", "Mismatched JSON delimiter at character offset 5"),
    ("read_raw_value", '{"a": [1, "}", 2}', "Mismatched JSON delimiter at character offset 16"),
    ("read_raw_value", "[[1]", "Unterminated JSON value at character offset 4"),
    ("read_member_name", " 1", "Expected a JSON object member name at character offset 1"),
    ("read_member_name", "", "Expected a JSON object member name at character offset 0"),
    ("ensure_finished", "  x", "Extra data after the top-level JSON object at character offset 2"),
    ("take", "", "Unexpected end of JSON input at character offset 0"),
    ("expect", " 'x", "Expected ':', got \"'\" at character offset 2"),
    ("expect", "\n", "Unexpected end of JSON input at character offset 1"),
]


@CHUNKINGS
@pytest.mark.parametrize("method, text, message", ERRORS)
def test_error_messages_and_offsets(method, text, message, step):
    arguments = (":",) if method == "expect" else ()
    with pytest.raises(ValueError) as raised:
        getattr(reader(text, step), method)(*arguments)
    assert str(raised.value) == message


def test_error_offsets_count_from_the_start_of_the_input():
    text = " " * 70000 + "@"
    with pytest.raises(ValueError) as raised:
        reader(text).skip_value()
    error = raised.value
    assert str(error) == "Unexpected JSON character '@' at character offset 70000"


@pytest.mark.parametrize(
    "raw, message",
    [
        ('"a\x01b"', "Invalid control character at: line 1 column 3 (char 2)"),
        ("[1, 2,]", "Expecting value: line 1 column 7 (char 6)"),
        ("1x", "Extra data: line 1 column 2 (char 1)"),
    ],
)
def test_read_value_reports_the_decoders_error_on_the_captured_text(raw, message):
    with pytest.raises(ValueError) as raised:
        reader(" " + raw).read_value()
    assert str(raised.value) == message


@CHUNKINGS
def test_values_are_captured_and_decoded_across_chunks(step):
    text = (
        ' {"k\\"e}y": ["a]\\\\", {"b": [true, null]}, -1.5e+3, "\\ud83d\\ude00"]} ,'
        ' "é\\n" \u3000 42 ]'
    )
    r = reader(text, step)
    assert r.read_raw_value() == text[1 : text.index(" ,")]
    r.expect(",")
    assert r.read_member_name() == "é\n"
    assert r.read_value() == 42
    r.expect("]")
    r.ensure_finished()


@CHUNKINGS
def test_skip_value_consumes_exactly_one_value(step):
    r = reader('{"a": [1, -0.5E-2, "x\\u00e9\\"", {}, []], "b": false}  null ', step)
    r.skip_value()
    r.skip_value()
    r.ensure_finished()


@pytest.mark.parametrize("opened, fails", [(256, False), (257, True)])
def test_raw_nesting_limit(opened, fails):
    r = reader("[" * opened + "]" * opened)
    if fails:
        with pytest.raises(ValueError, match="JSON nesting exceeds the 256-level"):
            r.read_raw_value()
    else:
        assert len(r.read_raw_value()) == 2 * opened


@pytest.mark.parametrize("levels, fails", [(257, False), (258, True)])
def test_skip_nesting_limit(levels, fails):
    r = reader("[" * levels + "]" * levels)
    if fails:
        with pytest.raises(ValueError, match="JSON nesting exceeds the 256-level"):
            r.skip_value()
    else:
        r.skip_value()
        r.ensure_finished()


def test_capture_limit_counts_utf8_bytes(monkeypatch):
    monkeypatch.setattr(legacy_json_stream, "_MAX_CAPTURE_BYTES", 10)
    assert reader('"éééé"').read_value() == "éééé"  # exactly 10 bytes
    with pytest.raises(ValueError, match="JSON value exceeds the"):
        reader('"ééééé"').read_value()  # 12 bytes
    with pytest.raises(ValueError, match="JSON value exceeds the"):
        reader("[" + "1," * 20 + "1]", 3).read_raw_value()


def test_a_stream_of_bytes_is_refused():
    with pytest.raises(TypeError, match="str object expected; got bytes"):
        _JsonStreamReader(io.BytesIO(b"{}")).peek()
