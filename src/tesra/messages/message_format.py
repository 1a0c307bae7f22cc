"""MessageFormat patterns: parsing into immutable node trees, and formatting.

A pattern holds literal text, simple arguments ``{name}``, ``{name, type}``
and ``{name, type, style}``, selector arguments (``select``, ``plural``,
``selectordinal``) with one message per option, ``#`` for the plural number
inside plural options, and apostrophe quoting.  The parser makes one pass
from left to right; the formatter walks the tree and picks plural options by
the CLDR plural category of the caller's locale.

Both keep nested messages on explicit stacks instead of recursing, so a
caller may raise the nesting limit, or hand in a deep tree, without running
out of interpreter frames.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from dataclasses import dataclass
from decimal import Decimal, InvalidOperation
from typing import Any, Union

from tesra.compat import StrEnum
from tesra.core.checks import check_str, expected_type_error, shown
from tesra.messages._cache import text_lru_cache
from tesra.messages._tree import iterative_tree_methods
from tesra.messages.plural_rules import _EXACT, _MAXIMUM_BITS, _MAXIMUM_DIGITS, PluralType, _decimal_literal, _within_digit_limit, plural_category

__all__ = [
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
]


class SelectorKind(StrEnum):
    SELECT = "select"
    PLURAL = "plural"
    SELECT_ORDINAL = "selectordinal"


_SELECTOR_VALUES = frozenset(kind.value for kind in SelectorKind)
_SELECTOR_KINDS = {kind.value: kind for kind in SelectorKind}


class MessageFormatError(ValueError):
    """A malformed pattern, or a message that cannot be formatted."""


@dataclass(frozen=True, slots=True)
class TextNode:
    value: str


@dataclass(frozen=True, slots=True)
class ArgumentNode:
    name: str
    format_type: str | None = None
    style: str | None = None


@dataclass(frozen=True, slots=True)
class PoundNode:
    pass


@dataclass(frozen=True, slots=True)
class MessageOption:
    selector: str
    message: Message


@dataclass(frozen=True, slots=True)
class SelectNode:
    name: str
    kind: SelectorKind
    offset: Decimal
    options: tuple[MessageOption, ...]


iterative_tree_methods(TextNode, ArgumentNode, PoundNode, MessageOption, SelectNode)

MessageNode = Union[TextNode, ArgumentNode, PoundNode, SelectNode]
Message = tuple[MessageNode, ...]
MessageValue = Union[str, int, float, Decimal, bool]

_DEFAULT_MAXIMUM_NESTING = 64
_DEFAULT_MAXIMUM_LENGTH = 1_000_000

# Runs of literal text: everything up to the next character that can be
# special in message text.
_LITERAL_RUN = re.compile(r"[^{}'#]+")


def _check_int(value: object) -> int:
    if not isinstance(value, int):
        raise expected_type_error("int", value)
    return value  # type: ignore[return-value]


class _MessageFrame:
    """A message being read: its level, its mode and what it holds so far."""

    __slots__ = ("depth", "in_plural", "terminator", "nodes", "text")

    def __init__(self, depth: int, in_plural: bool, terminator: str | None) -> None:
        self.depth = depth
        self.in_plural = in_plural
        self.terminator = terminator
        self.nodes: list[MessageNode] = []
        self.text: list[str] = []


class _SelectFrame:
    """A selector argument whose options are being read."""

    __slots__ = ("name", "kind", "depth", "offset", "options", "selector")

    def __init__(self, name: str, kind: SelectorKind, depth: int, offset: Decimal) -> None:
        self.name = name
        self.kind = kind
        self.depth = depth
        self.offset = offset
        self.options: list[MessageOption] = []
        self.selector = ""


class MessageParser:
    """Parser over one pattern; ``parse`` reads from where it stands to the end."""

    __slots__ = ("_pattern", "_position", "_maximum_nesting")

    def __init__(
        self,
        pattern: str,
        *,
        maximum_nesting: int = _DEFAULT_MAXIMUM_NESTING,
        maximum_length: int = _DEFAULT_MAXIMUM_LENGTH,
    ) -> None:
        check_str(pattern)
        _check_int(maximum_nesting)
        _check_int(maximum_length)
        if len(pattern) > maximum_length:
            raise MessageFormatError(f"Message pattern exceeds {maximum_length} characters")
        if maximum_nesting < 1:
            raise ValueError("maximum_nesting must be at least 1")
        self._pattern = pattern
        self._position = 0
        self._maximum_nesting = maximum_nesting

    def parse(self) -> Message:
        message = self._parse_message(0, False, None)
        if self._position != len(self._pattern):
            raise MessageFormatError(f"Unexpected trailing input at character {self._position}")
        return message

    def _parse_message(self, depth: int, in_plural: bool, terminator: str | None) -> Message:
        """Read a message and every message nested in it.

        Nested option messages are kept on a stack of frames: a message frame
        reads text until an argument starts or the message ends; a selector
        argument's frame reads its options one after the other, each option
        message becoming a new message frame on top of it.
        """
        _check_int(depth)
        if type(in_plural) is not bool:
            raise expected_type_error("bool", in_plural)
        if terminator is not None:
            check_str(terminator)
        stack: list[_MessageFrame | _SelectFrame] = [self._enter_message(depth, in_plural, terminator)]
        while True:
            frame = stack[-1]
            if type(frame) is _SelectFrame:
                option = self._next_option(frame)
                if option is not None:
                    stack.append(option)
                    continue
                stack.pop()
                node: MessageNode = self._finish_select(frame)
                stack[-1].nodes.append(node)  # type: ignore[union-attr]
                continue
            nested = self._read_message_text(frame)
            if nested is not None:
                if type(nested) is _SelectFrame:
                    stack.append(nested)
                else:
                    frame.nodes.append(nested)  # type: ignore[arg-type]
                continue
            # The message ended: at the end of the pattern, or at the "}" of
            # its option, which stays for the selector frame to consume.
            self._flush_text(frame.nodes, frame.text)
            message = tuple(frame.nodes)
            stack.pop()
            if not stack:
                return message
            owner = stack[-1]
            self._expect("}")
            owner.options.append(MessageOption(owner.selector, message))  # type: ignore[union-attr]

    def _enter_message(self, depth: int, in_plural: bool, terminator: str | None) -> _MessageFrame:
        if depth > self._maximum_nesting:
            raise MessageFormatError(f"Message nesting exceeds {self._maximum_nesting}")
        return _MessageFrame(depth, in_plural, terminator)

    def _read_message_text(self, frame: _MessageFrame) -> MessageNode | _SelectFrame | None:
        """Read literal text up to the next argument (returned) or the message's end (None)."""
        pattern = self._pattern
        length = len(pattern)
        text = frame.text
        while self._position < length:
            character = pattern[self._position]
            if character == "}":
                if frame.terminator is not None:
                    return None
                raise MessageFormatError(f"Unmatched closing brace at character {self._position}")
            if character == "{":
                self._flush_text(frame.nodes, text)
                return self._parse_argument(frame.depth + 1)
            if character == "#":
                if frame.in_plural:
                    self._flush_text(frame.nodes, text)
                    self._position += 1
                    return PoundNode()
                text.append("#")
                self._position += 1
            elif character == "'":
                text.append(self._parse_apostrophe(frame.in_plural))
            else:
                run = _LITERAL_RUN.match(pattern, self._position)
                text.append(run.group())  # type: ignore[union-attr]
                self._position = run.end()  # type: ignore[union-attr]
        return None

    def _parse_argument(self, depth: int) -> ArgumentNode | _SelectFrame:
        """Read an argument from its "{"; a selector argument is returned as a
        frame positioned at its options."""
        _check_int(depth)
        self._expect("{")
        name = self._read_until(_NAME_DELIMITERS).strip()
        if not name:
            raise MessageFormatError(f"Empty argument name at character {self._position}")
        if self._peek() == "}":
            self._position += 1
            return ArgumentNode(name)
        self._expect(",")
        format_type = self._read_until(_NAME_DELIMITERS).strip()
        if self._peek() == "}":
            self._position += 1
            return ArgumentNode(name, format_type)
        self._expect(",")
        if format_type in _SELECTOR_VALUES:
            return self._parse_select(name, _SELECTOR_KINDS[format_type], depth)
        style = self._read_balanced_style().strip()
        return ArgumentNode(name, format_type, style)

    def _parse_select(self, name: str, kind: SelectorKind, depth: int) -> _SelectFrame:
        """Read the optional offset of a selector argument."""
        check_str(name)
        if type(kind) is not SelectorKind:
            raise expected_type_error("tesra.messages.message_format.SelectorKind", kind)
        _check_int(depth)
        self._skip_space()
        offset = Decimal(0)
        if kind is not SelectorKind.SELECT and self._pattern.startswith("offset:", self._position):
            self._position += 7
            self._skip_space()
            start = self._position
            token = self._read_until_space_or("{")
            try:
                offset = Decimal(token)
            except (InvalidOperation, ValueError):
                offset = None
            # Offsets are computed with exactly: a special value, or one past
            # the digit bound, could never be.
            if offset is None or not _within_digit_limit(offset):
                raise MessageFormatError(f"Invalid plural offset {shown(token)} at character {start}")
        return _SelectFrame(name, kind, depth, offset)

    def _next_option(self, frame: _SelectFrame) -> _MessageFrame | None:
        """Start the next option's message, or consume the closing "}" (None)."""
        self._skip_space()
        if self._peek() == "}":
            self._position += 1
            return None
        frame.selector = self._read_until_space_or("{")
        self._skip_space()
        self._expect("{")
        return self._enter_message(frame.depth, frame.kind is not SelectorKind.SELECT, "}")

    @staticmethod
    def _finish_select(frame: _SelectFrame) -> SelectNode:
        if not any(option.selector == "other" for option in frame.options):
            raise MessageFormatError(f"{frame.kind.value} argument {shown(frame.name)} requires an 'other' option")
        return SelectNode(frame.name, frame.kind, frame.offset, tuple(frame.options))

    def _parse_apostrophe(self, in_plural: bool) -> str:
        """Resolve quoting at an apostrophe: "''" is one apostrophe, an
        apostrophe before a special character quotes up to the next lone one
        (or the end), any other apostrophe is literal."""
        pattern = self._pattern
        length = len(pattern)
        self._position += 1
        current = self._peek()
        if current == "'":
            self._position += 1
            return "'"
        if current is None or not (current == "{" or current == "}" or (in_plural and current == "#")):
            return "'"
        literal = []
        while self._position < length:
            close = pattern.find("'", self._position)
            if close == -1:
                literal.append(pattern[self._position :])
                self._position = length
                break
            literal.append(pattern[self._position : close])
            if close + 1 < length and pattern[close + 1] == "'":
                literal.append("'")
                self._position = close + 2
                continue
            self._position = close + 1
            break
        return "".join(literal)

    def _read_balanced_style(self) -> str:
        pattern = self._pattern
        start = self._position
        level = 0
        for match in _BRACES.finditer(pattern, start):
            if match.group() == "{":
                level += 1
            elif level == 0:
                self._position = match.end()
                return pattern[start : match.start()]
            else:
                level -= 1
        self._position = len(pattern)
        raise MessageFormatError("Unterminated argument style")

    def _read_until(self, delimiters: frozenset[str]) -> str:
        if not isinstance(delimiters, (set, frozenset)):
            raise expected_type_error("set", delimiters)
        pattern = self._pattern
        start = self._position
        finder = _DELIMITER_FINDERS.get(delimiters)
        if finder is None:
            finder = re.compile("[" + re.escape("".join(sorted(delimiters))) + "]")
        found = finder.search(pattern, start)
        if found is None:
            self._position = len(pattern)
            raise MessageFormatError("Unterminated argument")
        self._position = found.start()
        return pattern[start : found.start()]

    def _read_until_space_or(self, delimiter: str) -> str:
        check_str(delimiter)
        pattern = self._pattern
        start = self._position
        end = len(pattern)
        position = start
        while position < end:
            character = pattern[position]
            if character == delimiter or character.isspace():
                break
            position += 1
        self._position = position
        if position == start:
            raise MessageFormatError(f"Expected token at character {position}")
        return pattern[start:position]

    def _expect(self, value: str) -> None:
        check_str(value)
        if self._peek() != value:
            raise MessageFormatError(f"Expected {shown(value)} at character {self._position}")
        self._position += 1

    def _peek(self) -> str | None:
        if self._position < len(self._pattern):
            return self._pattern[self._position]
        return None

    def _skip_space(self) -> None:
        pattern = self._pattern
        end = len(pattern)
        position = self._position
        while position < end and pattern[position].isspace():
            position += 1
        self._position = position

    @staticmethod
    def _flush_text(nodes: list[MessageNode], text: list[str]) -> None:
        if text:
            nodes.append(TextNode("".join(text)))
            text.clear()


_NAME_DELIMITERS = frozenset({",", "}"})
_DELIMITER_FINDERS = {_NAME_DELIMITERS: re.compile("[,}]")}
_BRACES = re.compile(r"[{}]")


def parse_message(
    pattern: str,
    *,
    maximum_nesting: int = _DEFAULT_MAXIMUM_NESTING,
    maximum_length: int = _DEFAULT_MAXIMUM_LENGTH,
) -> Message:
    """Parse a MessageFormat pattern into a tuple of nodes."""
    return MessageParser(pattern, maximum_nesting=maximum_nesting, maximum_length=maximum_length).parse()


# --- formatting --------------------------------------------------------------


def format_message(message: str | Message, arguments: Mapping[str, Any], *, locale: str) -> str:
    """Format a pattern text or a parsed message with named arguments.

    Plural and selectordinal options are chosen by an exact "=value" selector
    first, then by the CLDR plural category of the value less the offset.
    """
    check_str(locale)
    if isinstance(message, str):
        message = _parse_default_message(message)
    elif not isinstance(message, tuple):
        raise expected_type_error("str or tuple", message)
    return _format_nodes(message, arguments, locale, None)


# Patterns above this size are parsed on every call, so that the cache cannot
# pin more than 1024 * 4096 characters of patterns and their trees.
@text_lru_cache(maxsize=1024, max_chars=4096)
def _parse_default_message(pattern: str) -> Message:
    return MessageParser(pattern).parse()


class _Level:
    """One message level being formatted: its nodes, position and pieces."""

    __slots__ = ("nodes", "index", "pieces", "pound_value")

    def __init__(self, nodes: Message, pound_value: Decimal | None) -> None:
        if type(nodes) is not tuple:
            raise expected_type_error("tuple", nodes)
        self.nodes = nodes
        self.index = 0
        self.pieces: list[str] = []
        self.pound_value = pound_value


def _format_nodes(message: Message, arguments: Mapping[str, Any], locale: str, pound_value: Decimal | None) -> str:
    """Format a message; the chosen option of each selector argument is
    formatted as a further level on an explicit stack."""
    stack = [_Level(message, pound_value)]
    while True:
        level = stack[-1]
        nodes = level.nodes
        pieces = level.pieces
        descended = False
        while level.index < len(nodes):
            node = nodes[level.index]
            level.index += 1
            node_type = type(node)
            if node_type is TextNode:
                pieces.append(node.value)
            elif node_type is ArgumentNode:
                pieces.append(_format_value(_argument(arguments, node.name)))
            elif node_type is PoundNode:
                pieces.append("#" if level.pound_value is None else _format_decimal(level.pound_value))
            elif node_type is SelectNode:
                chosen, pound = _select_option(node, arguments, locale)
                stack.append(_Level(chosen, pound))
                descended = True
                break
            else:
                raise TypeError(f"message node expected; got {node_type.__name__}")
        if descended:
            continue
        text = "".join(pieces)
        stack.pop()
        if not stack:
            return text
        stack[-1].pieces.append(text)


def _format_select(node: SelectNode, arguments: Mapping[str, Any], locale: str) -> str:
    """The formatted text of the option that node chooses."""
    chosen, pound = _select_option(node, arguments, locale)
    return _format_nodes(chosen, arguments, locale, pound)


def _select_option(node: SelectNode, arguments: Mapping[str, Any], locale: str) -> tuple[Message, Decimal | None]:
    """The message of the option that node chooses, and its pound value."""
    value = _argument(arguments, node.name)
    table: dict[str, Message] = {}
    for option in node.options:
        if type(option) is not MessageOption:
            raise expected_type_error("tesra.messages.message_format.MessageOption", option)
        table[option.selector] = option.message
    if node.kind == SelectorKind.SELECT:
        key = value if isinstance(value, str) else str(value)
        other = table["other"]
        return table.get(key, other), None
    number = _number(value, node.name)
    exact = "=" + _format_decimal(number)
    # Exact whatever the caller's decimal context: both numbers are within
    # the digit bound, so the difference always fits the precision.
    adjusted = _EXACT.subtract(number, node.offset)
    if exact in table:
        return table[exact], adjusted
    plural_type = PluralType.ORDINAL if node.kind == SelectorKind.SELECT_ORDINAL else PluralType.CARDINAL
    category = plural_category(locale, adjusted, plural_type)
    other = table["other"]
    return table.get(category.value, other), adjusted


def _argument(arguments: Mapping[str, Any], name: str) -> Any:
    try:
        return arguments[name]
    except KeyError:
        raise MessageFormatError(f"Missing message argument {shown(name)}") from None


def _number(value: Any, name: str) -> Decimal:
    """A plural argument as the decimal number its plain text denotes."""
    # Converting an integer past the bound to a decimal would cost quadratic time.
    too_long = type(value) is int and value.bit_length() > _MAXIMUM_BITS
    number = None if too_long else _number_of(value)
    if too_long or (number is not None and number.is_finite() and not _within_digit_limit(number)):
        raise MessageFormatError(f"Plural argument {shown(name)} exceeds {_MAXIMUM_DIGITS} digits")
    if number is None:
        raise MessageFormatError(f"Plural argument {shown(name)} must be numeric")
    if not number.is_finite():
        raise MessageFormatError(f"Plural argument {shown(name)} must be finite")
    return number


def _number_of(value: Any) -> Decimal | None:
    if isinstance(value, bool):
        return None
    if isinstance(value, Decimal):
        return value
    if isinstance(value, int):
        return Decimal(value)
    if isinstance(value, float):
        return Decimal(repr(value))
    if isinstance(value, str):
        try:
            return Decimal(value.strip().replace("_", ""))
        except (InvalidOperation, ValueError):
            pass
    return None


def _format_value(value: MessageValue) -> str:
    if isinstance(value, Decimal):
        return _format_decimal(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return value
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(float(value))
    raise expected_type_error("str, int, float, Decimal or bool", value)


# Integral values as plain integers, others in fixed point with every digit.
_format_decimal = _decimal_literal
