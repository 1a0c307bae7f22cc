"""The inline codes of an original's source, put back into a translation
that came through a file keeping no codes (a catalogue).

Such a file keeps a trace of a code, or none: the library's own token of
it (``{TESRA_P1}``, as ``write.po(..., resolve_placeholders=False)``
writes it, numbered as the reader numbers a unit's placeholders) or its
content spelt as text (``%s`` for ``<ph id="1">%s</ph>``, ``<b>`` for a
``bpt`` holding ``&lt;b&gt;``, as ``write.po`` and other tools' catalogues
show it). Each trace in the translation stands for the original's code it
names. A content is a trace only where it cannot be mistaken: a
placeholder where the library's placeholder syntaxes read it, with the
boundaries its syntax gives it (``%d`` of ``%d個`` ends at its ``d``), or
markup standing whole; never held by the source as text too, and found as
often as the source's codes hold it (``2`` of ``Step 2 of 12`` is a word
of the translation as much as a code). A code with no trace (a ``g``, a
line break, a code whose content the translator changed or copied) cannot
be placed, and its unit is left as it was; so is a unit whose translation
holds a token of nothing its source holds, or a token broken on the way
(``{TESRA_P1`` unclosed), which would be written as text. A token of a
placeholder the source holds as text stands for that text.
"""

from __future__ import annotations

import dataclasses
import functools
import re
from collections import deque
from typing import Any, Iterator

from tesra.core.po_keys import PO_MSGID
from tesra.core.untranslated import ADDED, BROKEN, UNTRACED
from tesra.data.structure import CodePart, Data, Tags, TargetData, TargetTags, TextPart
from tesra.exporters._code_text import plural_only_placeholders

__all__ = ["came_without_codes", "catalogue_parts", "codes_as_contents", "codes_left", "codes_lost",
           "elements_as_contents", "holds_codes", "holds_elements", "holds_extension", "holds_tokens", "may_hold_tokens",
           "placeholders_marked", "source_codes_held", "spelt_placeholders", "spelt_source", "tokened_message",
           "tokened_source", "tokens_marked", "tokens_spell", "told_codes", "traced_parts", "unspelt_reason", "why_left",
           "without_placeholders", "without_tokens"]

# The library's token of a code in a unit's text (a token read back from a
# catalogue with its namespace, or as written): its number as the writer
# spells it, ASCII digits without a leading zero that fit 64 bits, as the
# engine reads a token. Anything else (``{TESRA_P01}``, other digits, a
# number of thousands of digits) is a broken token, never a number.
_TOKEN = re.compile(r"\{TESRA_(?:[0-9A-F]+_)?P([1-9][0-9]{0,19})\}")
# What is left of a token a translator or a tool broke: unclosed
# (``{TESRA_P1``), unopened (``TESRA_P1}``), misspelt (``{TESRA P1}``,
# ``{tesra_p1}``, ``[TESRA_P1]``). The name as a word (``Tesra-Handbuch``,
# ``Tesra 2``) is no token.
_BROKEN = re.compile(r"[{\[(<]\s*tesra|tesra\s*_|tesra[\s_-]*p\s*\d", re.IGNORECASE)
_HINT = re.compile("tesra", re.IGNORECASE)
# A tag of markup written into a unit's text.
_TAG = re.compile(r"<[A-Za-z_/!?][^<>]*>")
_SEQUENCE = "tesra.placeholder.sequence"
_KIND = "tesra.placeholder.kind"


_READ_SOURCE_MAP = Tags._tesra_slot_readers_["source_tag_map"]  # type: ignore[attr-defined]
_READ_TARGET_MAP = Tags._tesra_slot_readers_["target_tag_map"]  # type: ignore[attr-defined]
_READ_TAGS = Data._tesra_slot_readers_["tags"]  # type: ignore[attr-defined]
_READ_TARGETS = Data._tesra_slot_readers_["targets"]  # type: ignore[attr-defined]
_READ_TARGET_TAGS = TargetData._tesra_slot_readers_["tags"]  # type: ignore[attr-defined]
_READ_TAG_MAP = TargetTags._tesra_slot_readers_["tag_map"]  # type: ignore[attr-defined]


def source_codes_held(tags: Any) -> Any:
    """A unit's source codes as its tags hold them (``tags.source_tag_map``
    unmade): a compact form the reader left (a tuple led by its keys) stays
    one, where each reading of the field makes a new dict of it. What tells
    that what was made of a unit's codes was made of these very codes."""
    if type(tags) is not Tags:
        return tags.source_tag_map
    try:
        return _READ_SOURCE_MAP(tags)
    except AttributeError:
        return None


def _source_codes(tags: Any) -> Any:
    """The codes of a unit's source (``tags.source_tag_map``), told without
    making the map (``source_codes_held``): a stream's units are asked this
    several times each."""
    held = source_codes_held(tags)
    if not held:
        return ()
    if type(held) is not tuple:
        return held.values()
    keys = held[0]
    return held[1:] if len(set(keys)) == len(keys) else dict(zip(keys, held[1:])).values()


def holds_codes(unit: Data) -> bool:
    """Whether the unit holds an inline code of its own in its source (one
    read from a file's element, not a placeholder found in its text)."""
    tags = unit.tags
    if tags is None:
        return False
    for tie in _source_codes(tags):
        if tie.original_name is not None:
            return True
    return False


def codes_lost(unit: Data | None) -> bool:
    """Whether the unit holds no inline code of its own in its source (no
    tags, or only placeholders found in its text, a code's token among
    them): a unit whose codes, if its original had any, were lost on the
    way. A unit read with its codes written into its text as markup (tags
    as text) keeps them there where its translations hold that markup, and
    lost them where one does not. A unit that is not one of the package's
    own (None among them) keeps its own."""
    if type(unit) is not Data:
        return False
    tags = unit.tags
    if tags is None:
        return True
    if _source_codes(tags):
        return not holds_codes(unit)
    # Tags of its translations alone (a placeholder only they hold): its
    # source holds no code, unless as markup in its text.
    return _markup_dropped(unit) if "<" in unit.source else True


def _markup_dropped(unit: Data) -> bool:
    """Whether a translation of a unit read with its codes as markup in its
    text holds none of that markup."""
    source = unit.source
    if "<" not in source or not _TAG.search(source):
        return False
    texts = [target.text for target in unit.targets.values()] if unit.targets else [unit.target]
    return any(text is not None and not _TAG.search(text) for text in texts)


def holds_tokens(unit: Data) -> bool:
    """Whether the unit's source holds the library's tokens of inline codes
    (the traces of codes a file that keeps none was written with), read as
    placeholders found in its text."""
    tags = unit.tags
    if tags is None:
        return False
    for tie in _source_codes(tags):
        if tie.original_name is None and _TOKEN.fullmatch(tie.original_text or ""):
            return True
    return False


def came_without_codes(unit: Data) -> bool:
    """Whether the unit came through a file that keeps no inline codes: a
    catalogue's entry, or a text holding tokens of codes. Its id, not its
    text, tells which unit of the original it translates."""
    return holds_extension(unit, PO_MSGID) or holds_tokens(unit)


_READ_EXTENSIONS = Data._tesra_slot_readers_["extensions"]  # type: ignore[attr-defined]


def holds_extension(unit: Data, key: str) -> bool:
    """Whether the unit's extensions hold ``key``, told without making them:
    a mapping the reader left compact (a tuple led by its keys) stays so,
    as most units of a stream are asked this once and never again."""
    try:
        held = _READ_EXTENSIONS(unit)
    except AttributeError:
        return False
    if not held:
        return False
    return key in (held[0] if type(held) is tuple else held)


def _projected(text: str, source_parts: list, source_map: dict) -> Data:
    """The original's source with its codes and the placeholders of its text
    as tokens, numbered as a catalogue written with tokens numbers them."""
    from tesra.placeholders import project_data

    return project_data(Data(source=text, tags=Tags(
        source_tag_map=dict(source_map), source_parts=list(source_parts))), project_targets=False)


def _tokens(text: str, source_parts: list, source_map: dict) -> dict[int, str | TextPart]:
    """What each token the reader gives the original's source stands for, by
    its number: a code's key in ``source_map``, or the text of a placeholder
    found in the source's text."""
    tags = _projected(text, source_parts, source_map).tags
    tokens: dict[int, str | TextPart] = {}
    for ref, tie in (tags.source_tag_map if tags is not None else {}).items():
        sequence = tie.attributes.get(_SEQUENCE)
        if sequence is None or not sequence.isdigit():
            continue
        if tie.attributes.get(_KIND) == "inline":
            tokens[int(sequence)] = ref
        else:
            tokens[int(sequence)] = TextPart(tie.original_text or "")
    return tokens


def _token_spelling(text: str) -> str:
    """``text`` with its tokens as the library writes them, read back
    without the namespace a reader may give them."""
    return _TOKEN.sub(r"{TESRA_P\1}", text)


def tokened_source(text: str, source_parts: list, source_map: dict) -> str:
    """The original's source (``text``, ``source_parts`` of ``source_map``)
    as a catalogue written with tokens shows it, each token as the library
    writes it: what tells units of the same words apart where their codes
    stand elsewhere (compare ``tokened_message``)."""
    return _token_spelling(_projected(text, source_parts, source_map).source)


def tokened_message(unit: Data) -> str:
    """The source of a unit holding tokens (``holds_tokens``) as its
    catalogue wrote it: comparable with ``tokened_source``."""
    return _token_spelling(unit.source)


def tokens_spell(unit: Data, text: str, source_parts: list, source_map: dict) -> bool:
    """Whether ``unit`` (its text holding tokens: ``holds_tokens``) is the
    original's source (``text``, ``source_parts`` of ``source_map``) as a
    catalogue written with tokens shows it: its codes, and the placeholders
    of its text, each as its token."""
    return _spelt_with_tokens(unit.source, text, source_parts, source_map)


def _spelt_with_tokens(unit_source: str, text: str, source_parts: list, source_map: dict) -> bool:
    return _token_spelling(unit_source) == _token_spelling(_projected(text, source_parts, source_map).source)


def spelt_source(unit_source: str, source_text: str) -> bool:
    """Whether ``unit_source`` (the source of a unit that came through a
    file keeping no codes, its placeholders resolved) is an original's
    ``source_text`` (a text holding no code) as such a file shows it: that
    text, or that text with its placeholders as the library's tokens."""
    if unit_source == source_text:
        return True
    return "{TESRA_" in unit_source and spelt_placeholders(unit_source, source_text) == source_text


def catalogue_parts(unit_source: str, translation: str, source_text: str, source_parts: list,
                    source_map: dict) -> tuple[list, list[str]] | None:
    """``traced_parts`` of a unit's ``translation`` that came through a file
    keeping no codes, over an original's source (``source_text``, its parts
    ``source_parts`` of ``source_map``); None where the unit's source
    (``unit_source``, its placeholders resolved) is not that source as such
    a file shows it: its text (a code holding no text shows nothing), or
    its text with its codes and placeholders as the library's tokens."""
    if unit_source != source_text and not (
            "{TESRA_" in unit_source and _spelt_with_tokens(unit_source, source_text, source_parts, source_map)):
        return None
    return traced_parts(translation, source_text, source_parts, source_map)


def traced_parts(translation: str, source_text: str, source_parts: list,
                 source_map: dict, extras: list | tuple = ()) -> tuple[list, list[str]]:
    """The parts of ``translation`` (a text without codes) with each code of
    the original's source (``source_parts`` referring to ``source_map``)
    where a trace of it stands, and the keys of the codes placed nowhere
    (with any token standing for nothing of the source, or for a code
    another token placed, among them: the translation cannot be written
    without it as a literal token).
    ``source_text``: the source's text as its parser gives it.

    A code's content stands for it only where it cannot be mistaken
    (``_spelt_codes``); a code whose content can be is placed nowhere.
    ``extras``: (number, placeholder) of each token past the source's that
    stands for a placeholder of its text all the same
    (``plural_only_placeholders``)."""
    refs = [part.ref for part in source_parts if type(part) is CodePart and part.ref in source_map]
    placed: set[str] = set()
    strays: list[str] = []
    pieces: list[Any] = []  # str for text, CodePart for a code
    if may_hold_tokens(translation):
        tokens = None
        at = 0
        for match in _TOKEN.finditer(translation):
            if tokens is None:
                tokens = _tokens(source_text, source_parts, source_map)
                for number, tie in extras:
                    tokens.setdefault(number, TextPart(tie.original_text or ""))
            stands = tokens.get(int(match[1]))
            if stands is None or (type(stands) is str and stands in placed):
                strays.append(match[0])
                continue
            pieces.append(translation[at:match.start()])
            if type(stands) is str:
                placed.add(stands)
                pieces.append(CodePart(ref=stands))
            else:
                pieces.append(stands.value)
            at = match.end()
        pieces.append(translation[at:])
        broken = _broken(translation, source_parts)
        if broken is not None:
            strays.append(broken)
    else:
        pieces.append(translation)
    by_content: dict[str, deque[str]] = {}
    for ref in refs:
        content = source_map[ref].original_text
        if ref not in placed and content and _spells_a_code(content):
            by_content.setdefault(content, deque()).append(ref)
    if "}" in by_content and not any(_GROUP_START.fullmatch(content) for content in by_content):
        # A brace alone is markup only as the end of a rich-text group the
        # source's codes open.
        del by_content["}"]
    if by_content:
        pieces = _spelt_codes(pieces, by_content, source_parts, placed)
    parts: list[Any] = []
    for piece in pieces:
        if type(piece) is not str:
            parts.append(piece)
        elif piece:
            if parts and type(parts[-1]) is TextPart:
                parts[-1] = TextPart(parts[-1].value + piece)
            else:
                parts.append(TextPart(piece))
    return parts, [ref for ref in dict.fromkeys(refs) if ref not in placed] + strays


def spelt_placeholders(translation: str, source_text: str, extras: list | tuple = ()) -> str | None:
    """``translation`` with each token of a placeholder its original's
    source ``source_text`` (a text without codes) holds as plain text
    spelt as that text: a catalogue written with its placeholders as
    tokens gives them back as the original spells them. None where a token
    stands for nothing the source holds, or was broken on the way
    (``unspelt_reason`` tells which)."""
    if not may_hold_tokens(translation):
        return translation
    if not _readable(source_text):
        return None
    parts, strays = traced_parts(translation, source_text, [TextPart(source_text)], {}, extras)
    return None if strays else "".join([part.value for part in parts])


def may_hold_tokens(text: str) -> bool:
    """Whether ``text`` may hold a token of a code, whole or broken: what
    the reading of tokens looks for first (most texts hold none, and are
    known by a plain look for its last letters)."""
    return ("sra" in text or "SRA" in text) and _HINT.search(text) is not None


def _broken(translation: str, source_parts: list) -> str | None:
    """The first remnant of a broken token in ``translation`` (its good
    tokens aside) past those the source's text (``source_parts``) holds
    itself, or None where it holds no more of them."""
    remnants = list(_BROKEN.finditer(_TOKEN.sub(" ", translation)))
    if not remnants:
        return None
    source_text = "".join([part.value for part in source_parts if type(part) is TextPart])
    held = len(_BROKEN.findall(_TOKEN.sub(" ", source_text))) if may_hold_tokens(source_text) else 0
    return remnants[held][0] if len(remnants) > held else None


def why_left(unplaced: list[str], source_map: dict) -> str:
    """Why a translation is left whose ``traced_parts`` placed not every
    code (``unplaced``, over the source's codes ``source_map``): a token
    broken on the way (``BROKEN``: it may be the code's missing trace), a
    token of nothing of the source or of a code already placed (``ADDED``),
    else a code of the source with no trace (``UNTRACED``)."""
    strays = [key for key in unplaced if key not in source_map]
    if any(not _TOKEN.fullmatch(key) for key in strays):
        return BROKEN
    return ADDED if strays else UNTRACED


def unspelt_reason(translation: str, source_text: str) -> str:
    """Why ``spelt_placeholders`` could not spell ``translation`` over
    ``source_text``: a token broken on the way (``BROKEN``), else a token
    of nothing of the source (``ADDED``)."""
    return BROKEN if _broken(translation, [TextPart(source_text)]) is not None else ADDED


# Markup a code's content may be: from a tag to a tag (``<b>``,
# ``<fn>[$SF1$]</fn>``), rich-text controls from a group's start to an end,
# or a group's start and its end split over a pair (``{\b `` ... ``}``).
_MARKUP = re.compile(r"<[A-Za-z_/!?][^<>]*>(?:.*<[^<>]*>)?|\{\\.*\}|\{\\[^{}]*|\}", re.DOTALL)
# A numbered substitution no placeholder syntax reads (a browser
# extension's or a resource's ``$1``): found as it stands, never within a
# longer number (``$1`` of ``$10``).
_NUMBERED = re.compile(r"\$[1-9][0-9]?")


def _as_it_stands(content: str) -> bool:
    """Whether ``content`` is found in a text as it stands (markup, a
    numbered substitution), not as a placeholder syntax reads it."""
    return bool(_MARKUP.fullmatch(content) or _NUMBERED.fullmatch(content))
_GROUP_START = re.compile(r"\{\\[^{}]*")


def _readable(text: str) -> bool:
    """Whether the placeholder syntaxes can read ``text``: it holds no half
    of a surrogate pair (UTF-8 cannot carry one)."""
    if text.isascii():
        return True
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _spells_a_code(content: str) -> bool:
    """Whether ``content`` reads as one thing a code stands for: a piece of
    markup (a group's end alone only beside its start: ``traced_parts``),
    or one placeholder as the library's syntaxes read it. Other content (a
    word, a number, a letter) is too easily part of the translation's own
    words."""
    return _as_it_stands(content) or _syntax_of(content) is not None


def _syntax_of(content: str) -> tuple[str, ...] | None:
    """The syntaxes to read ``content`` by as one placeholder: none asked
    (``()``: those the library finds unasked, ``%s``, ``{0}``, ``%1``), else
    the first of the library's other syntaxes that does (``%(name)s``,
    ``%@``, ``$name``), alone; None where no syntax reads it so. Each
    syntax is asked alone, as the others would read past its boundaries
    (``%1 v`` is one placeholder where printf's space flag is asked)."""
    # Placeholders are short: a long content is known by its first look.
    return _first_syntax(content) if len(content) <= 256 else _reads_first(content)


def _reads_first(content: str) -> tuple[str, ...] | None:
    if not _readable(content):
        return None
    size = len(content.encode("utf-8"))
    for syntaxes in ((), *[(syntax,) for syntax in _every_syntax()]):
        found = _detected(content, syntaxes)
        if len(found) == 1 and found[0][4] == 0 and found[0][5] == size:
            return syntaxes
    return None


_first_syntax = functools.lru_cache(maxsize=4096)(_reads_first)


@functools.cache
def _every_syntax() -> tuple[str, ...]:
    """Every placeholder syntax the library reads, in the engine's own
    order: a catalogue's placeholders may be of any of them."""
    from tesra.placeholders import PlaceholderSyntax

    return tuple(syntax.value for syntax in PlaceholderSyntax)


def _detected(text: str, syntaxes: tuple[str, ...]) -> list[tuple]:
    """The engine's placeholders of ``text`` by ``syntaxes`` (none: those
    it finds unasked): (syntax, role, value type, key, start byte, end
    byte, ...) of each."""
    from tesra._tesra_native import detect_placeholders

    return detect_placeholders(text, syntaxes or None, None, True, None, None, None, None)


def _whole(content: str) -> str:
    """A pattern of ``content`` standing whole: markup never inside a word
    or a number (``{\\b`` of ``{\\bold``). A placeholder's boundaries are
    its syntax's (``_standing``): ``%d`` ends at its ``d`` whatever
    follows, and ``%1`` of ``%10`` is no placeholder of its own."""
    pattern = re.escape(content)
    if not _as_it_stands(content):
        return pattern
    if re.match(r"\w", content):
        pattern = r"(?<!\w)" + pattern
    if re.match(r"\w", content[-1]):
        pattern += r"(?!\w)"
    return pattern


@functools.lru_cache(maxsize=256)
def _contents_pattern(contents: tuple[str, ...]) -> tuple[re.Pattern, dict[str, tuple[str, ...]]]:
    """A pattern of ``contents`` standing whole, the longest first, and the
    syntaxes each placeholder among them (not markup) is read by."""
    pattern = re.compile("|".join(_whole(content) for content in sorted(contents, key=len, reverse=True)))
    syntaxes = {content: _syntax_of(content) or () for content in contents if not _as_it_stands(content)}
    return pattern, syntaxes


def _placeholder_spans(text: str, syntaxes: tuple[str, ...]) -> set[tuple[int, int]]:
    """Where the placeholders of ``text`` stand (character offsets), as the
    library's ``syntaxes`` read it."""
    if not _readable(text):
        return set()
    found = [(item[4], item[5]) for item in _detected(text, syntaxes)]
    if not found or text.isascii():
        return set(found)
    at_byte = {0: 0}
    offset = 0
    for index, character in enumerate(text, 1):
        offset += len(character.encode("utf-8", "surrogatepass"))
        at_byte[offset] = index
    return {(at_byte[start], at_byte[end]) for start, end in found if start in at_byte and end in at_byte}


def _standing(contents: re.Pattern, text: str, syntaxes: dict[str, tuple[str, ...]]) -> Iterator[re.Match]:
    """The places of ``text`` where a content of ``contents`` stands whole:
    a placeholder's content only where its syntaxes (``syntaxes``, by
    content) read that placeholder there (not ``%1`` of ``%1$s``)."""
    spans: dict[tuple[str, ...], set[tuple[int, int]]] = {}
    for match in contents.finditer(text):
        read_by = syntaxes.get(match[0])
        if read_by is not None:
            read = spans.get(read_by)
            if read is None:
                read = spans[read_by] = _placeholder_spans(text, read_by)
            if match.span() not in read:
                continue
        yield match


def _spelt_codes(pieces: list, by_content: dict[str, deque[str]], source_parts: list, placed: set[str]) -> list:
    """``pieces`` with the codes of ``by_content`` (their keys by content,
    in the source's order) put where their content stands, in one pass
    (at each place the longest content that stands there). A content
    stands for its codes only where it cannot be mistaken: the source holds
    it in codes only, never as text too, and the translation holds it
    standing whole exactly as many times as the source's codes do; the
    codes of one content take its places in order. Codes placed are added
    to ``placed``."""
    contents, syntaxes = _contents_pattern(tuple(by_content))
    source_text = "".join([part.value for part in source_parts if type(part) is TextPart])
    found: list[tuple[int, Any]] = []  # (index of the piece, match)
    counts: dict[str, int] = dict.fromkeys(by_content, 0)
    for index, piece in enumerate(pieces):
        if type(piece) is str:
            for match in _standing(contents, piece, syntaxes):
                found.append((index, match))
                counts[match[0]] += 1
    if not found:
        return pieces
    as_text = {match[0] for match in _standing(contents, source_text, syntaxes)} if source_text else set()
    placing = {content for content, count in counts.items()
               if count == len(by_content[content]) and content not in as_text}
    spread: list[Any] = []
    at = 0
    following = 0
    for index, match in found:
        if match[0] not in placing:
            continue
        while following < index:
            piece = pieces[following]
            spread.append(piece[at:] if type(piece) is str else piece)
            following += 1
            at = 0
        piece = pieces[index]
        spread.append(piece[at:match.start()])
        ref = by_content[match[0]].popleft()
        placed.add(ref)
        spread.append(CodePart(ref=ref))
        at = match.end()
    while following < len(pieces):
        piece = pieces[following]
        spread.append(piece[at:] if type(piece) is str else piece)
        following += 1
        at = 0
    return spread


def without_tokens(text: str) -> str:
    """``text`` with the library's tokens taken out: what a catalogue of
    tokens shows of a source whose codes hold no text of their own."""
    return _TOKEN.sub("", text)


def without_placeholders(text: str) -> str:
    """``text`` with the placeholders the library's syntaxes read in it
    taken out: what is left of it, as of its tokened spelling
    (``without_tokens``), once its placeholders are tokens."""
    return _placeholders_as(text, "")


# What stands for a token, or a placeholder, in a text marked for a look-up
# by its words (a character no text of a file holds as such).
_MARK = "\x00"


def tokens_marked(text: str) -> str:
    """``text`` with each of the library's tokens as one mark: the key a
    catalogue's message of tokens is found by, beside ``placeholders_marked``
    of an original's text."""
    return _TOKEN.sub(_MARK, text)


def placeholders_marked(text: str) -> str:
    """``text`` with each placeholder the library's syntaxes read in it as
    one mark (``tokens_marked`` of its tokened spelling)."""
    return _placeholders_as(text, _MARK)


def _placeholders_as(text: str, mark: str) -> str:
    """``text`` with each placeholder its syntaxes read in it as ``mark``."""
    spans = sorted(_placeholder_spans(text, _every_syntax()))
    if not spans:
        return text
    pieces, at = [], 0
    for start, end in spans:
        if start >= at:
            pieces.extend((text[at:start], mark))
            at = end
    pieces.append(text[at:])
    return "".join(pieces)


def spelt_entry_tokens(translation: str, unit: Data) -> str | None:
    """``translation`` (a catalogue entry's text holding the library's
    tokens of its source's placeholders) with each token spelt as the
    placeholder of ``unit``'s source it stands for, ``unit`` read from that
    entry (its placeholders numbered as a catalogue of tokens numbers
    them, a plural's opening form with those only its plural message has
    past them: ``plural_only_placeholders``); None where a token stands
    for nothing that source holds as a placeholder (one the translation
    alone holds, a code) or is broken on the way: it would be written as
    text."""
    if "TESRA" not in translation.upper():
        return translation
    spelt: dict[int, str] = {}
    tags = unit.tags
    for tie in (tags.source_tag_map or {}).values() if tags is not None else ():
        attributes = tie.attributes
        sequence = attributes.get(_SEQUENCE)
        if sequence is not None and sequence.isdigit() and attributes.get(_KIND) != "inline" and tie.original_text:
            spelt[int(sequence)] = tie.original_text
    pieces: list[str] = []
    at = 0
    extras_read = False
    for match in _TOKEN.finditer(translation):
        placeholder = spelt.get(int(match[1]))
        if placeholder is None and not extras_read:
            # A plural's opening form may hold a placeholder only its plural
            # message has, numbered past its singular's.
            extras_read = True
            for number, tie in plural_only_placeholders(unit):
                spelt.setdefault(number, tie.original_text)
            placeholder = spelt.get(int(match[1]))
        if placeholder is None:
            return None
        pieces.append(translation[at:match.start()])
        pieces.append(placeholder)
        at = match.end()
    pieces.append(translation[at:])
    if any(_BROKEN.search(piece) for piece in pieces[::2]):
        return None
    return "".join(pieces)


# What a translation ``codes_as_contents`` gives holds where it cannot be
# written as it stands, never written itself (no text of a file holds a
# NUL): a code element only the translation holds; and, before the
# translation, the source with each code whose content nothing tells (a
# ``g``, an ``x``, an XLIFF 2 ``ph`` of no text) marked, for the original's
# own text to tell it (``told_codes``).
_OF_NOTHING = "\x00added\x00"
_TOLD_BY_ORIGINAL = "\x00told\x00"
_CODE_MARK = re.compile("\x00([0-9]+)\x01")
# Past these, an original's text is not searched for the codes a source marks.
_MAX_TOLD_CODES = 32
_MAX_TOLD_CHARS = 65536


def elements_as_contents(unit: Data) -> Data:
    """``codes_as_contents`` of a unit holding a code element; any other
    unit as it is: the resolution of its tokens spells each placeholder as
    its own text already."""
    return codes_as_contents(unit) if holds_elements(unit) else unit


def holds_elements(unit: Data) -> bool:
    """Whether the unit holds a code read from a file's element (not a
    placeholder found in a text), in its source or a translation. Read
    from the slots as they stand: asked of every unit, it makes none of
    their lazy fields."""
    try:
        tags = _READ_TAGS(unit)
        if tags is not None and (_holds_element(_READ_SOURCE_MAP(tags)) or _holds_element(_READ_TARGET_MAP(tags))):
            return True
        targets = _READ_TARGETS(unit)
        if targets:
            # A mapping of translations, or its compact form: the locales, then each translation.
            for entry in targets.values() if type(targets) is not tuple else targets[1:]:
                entry_tags = _READ_TARGET_TAGS(entry)
                if entry_tags is not None and _holds_element(_READ_TAG_MAP(entry_tags)):
                    return True
        return False
    except AttributeError:  # a slot left unset (a record read back from a spool): its fields say
        tags = unit.tags
        if tags is not None and (_holds_element(tags.source_tag_map) or _holds_element(tags.target_tag_map)):
            return True
        return any(entry.tags is not None and _holds_element(entry.tags.tag_map)
                   for entry in unit.targets.values())


def _holds_element(tag_map: dict | tuple | None) -> bool:
    """Whether a tag map (or its compact form: its keys, then each tie) holds a tie read from an element."""
    if not tag_map:
        return False
    for tie in tag_map.values() if type(tag_map) is not tuple else tag_map[1:]:
        if tie.original_name is not None:
            return True
    return False


def codes_as_contents(unit: Data, placeholders_only: bool = False) -> Data:
    """``unit`` with every code of its texts written as what it stands for,
    for an original that holds its placeholders as plain text (a JSON
    catalogue): a placeholder found in a text as that text's own spelling,
    a code element as its content, each code of a translation named by the
    identity its file gives it (``aligned_target_parts``), so in the
    translator's order. A translation holding a code element its source
    lacks, or one whose content nothing tells, becomes a text
    ``spelt_placeholders`` refuses and ``unspelt_reason`` names.

    With ``placeholders_only`` (an original whose units hold elements too,
    a page) the unit is taken so only where every code of its source is a
    placeholder as the library's syntaxes read it: a code of markup, or of
    no content, may stand for an element of the original."""
    tags = unit.tags
    if tags is None and not unit.targets:
        return unit
    if tags is None or not tags.source_tag_map:
        source_parts: list = [TextPart(unit.source)]
        source_map: dict = {}
    else:
        source_parts, source_map = tags.source_parts, tags.source_tag_map
    if placeholders_only and not all(
            tie.original_text and not _MARKUP.fullmatch(tie.original_text)
            and _syntax_of(tie.original_text) is not None for tie in source_map.values()):
        return unit
    contents = {ref: tie.original_text or "" for ref, tie in source_map.items()}
    changed = {}
    if tags is not None and tags.source_tag_map:
        changed["source"] = _spelt(source_parts, contents)
    if tags is not None and unit.target is not None and tags.target_tag_map:
        changed["target"] = _spelt_target(unit.target, source_parts, source_map, contents,
                                          tags.target_parts, tags.target_tag_map)
    if unit.targets:
        targets = {}
        for locale, entry in unit.targets.items():
            entry_tags = entry.tags
            if entry.text is not None and entry_tags is not None and entry_tags.tag_map:
                entry = dataclasses.replace(entry, tags=None, text=_spelt_target(
                    entry.text, source_parts, source_map, contents, entry_tags.parts, entry_tags.tag_map))
            targets[locale] = entry
        changed["targets"] = targets
    if not changed:
        return unit
    return dataclasses.replace(unit, tags=None, **changed)


def codes_left(translation: str) -> str | None:
    """Why a translation ``codes_as_contents`` gave cannot be written
    whatever the original holds: a code element its source lacks
    (``ADDED``); None where it may be."""
    if "\x00" not in translation or _OF_NOTHING not in translation:
        return None
    return ADDED


def told_codes(translation: str, original: str) -> tuple[str | None, str]:
    """``translation`` (as ``codes_as_contents`` gave it) as written into
    an original whose text is ``original``: each code whose content nothing
    told is what the original holds where the source has it, found by the
    source's text around it (``Copy `` … `` to `` … of ``Copy {{file}} to
    {{folder}}``). None and the reason where it cannot be written: a code
    element its source lacks (``ADDED``), a code the original's text does
    not tell one way only (``UNTRACED``)."""
    if "\x00" not in translation:
        return translation, ""
    if _OF_NOTHING in translation:
        return None, ADDED
    if not translation.startswith(_TOLD_BY_ORIGINAL):
        return translation, ""
    _, skeleton, target = translation.split(_TOLD_BY_ORIGINAL, 2)
    contents = _told(skeleton, original)
    if contents is None:
        return None, UNTRACED
    return _CODE_MARK.sub(lambda mark: contents[mark[1]], target), ""


def _told(skeleton: str, original: str) -> dict[str, str] | None:
    """What each code marked in ``skeleton`` stands for in ``original``:
    the one reading of it by the text around the marks, each code standing
    for some text; None where there is none, or more than one."""
    pieces = _CODE_MARK.split(skeleton)
    marks = pieces[1::2]
    if len(marks) > _MAX_TOLD_CODES or len(original) > _MAX_TOLD_CHARS or any(
            not text for text in pieces[2:-1:2]):
        return None  # two codes side by side: where one ends, nothing tells
    readings = []
    for group in (".+?", ".+"):
        pattern = "".join(re.escape(piece) if index % 2 == 0 else f"(?P<c{piece}>{group})"
                          for index, piece in enumerate(pieces))
        found = re.fullmatch(pattern, original, re.DOTALL)
        if found is None:
            return None
        readings.append({mark: found[f"c{mark}"] for mark in marks})
    # The shortest reading of each code and the longest agree only where
    # the reading is the one there is.
    return readings[0] if readings[0] == readings[1] else None


_TOKEN_KEY = "tesra.placeholder.token"


def _elements(parts: list, tag_map: dict) -> tuple[list, dict]:
    """``parts`` with each placeholder found in their text (a code of no
    element) as that text, and the code elements of ``tag_map`` they hold."""
    elements = {ref: tie for ref, tie in tag_map.items() if tie.original_name is not None}
    return [TextPart(tag_map[part.ref].original_text or "")
            if type(part) is CodePart and part.ref in tag_map and part.ref not in elements else part
            for part in parts if type(part) is not CodePart or part.ref in tag_map], elements


def _spelt(parts: list, contents: dict[str, str]) -> str:
    return "".join([part.value if type(part) is TextPart else contents.get(part.ref, "") for part in parts])


def _spelt_target(text: str, source_parts: list, source_map: dict, contents: dict[str, str], target_parts: list,
                  target_map: dict) -> str:
    from tesra.exporters._interchange_codes import CodeMismatch, aligned_target_parts, is_span_marker

    # A placeholder found in a text is the translator's own text, wherever
    # and however often it stands; only code elements are the source's.
    source_parts, source_map = _elements(source_parts, source_map)
    target_parts, target_map = _elements(target_parts, target_map)
    text = "".join([part.value if type(part) is TextPart else target_map[part.ref].attributes.get(_TOKEN_KEY, "")
                    for part in target_parts])
    # A marker of a span only the translation holds (a term, a comment)
    # marks its text: without it the text is whole.
    markers: dict = {}
    try:
        aligned = aligned_target_parts(source_parts, source_map, text, target_parts, target_map, markers,
                                       is_span_marker)
    except CodeMismatch:
        return _OF_NOTHING  # a code element the source lacks, or one used twice
    untold: dict[str, int] = {}
    pieces = []
    for part in aligned:
        if type(part) is TextPart:
            pieces.append(part.value)
        elif part.ref in markers:
            continue
        elif contents.get(part.ref):
            pieces.append(contents[part.ref])
        else:
            pieces.append(f"\x00{untold.setdefault(part.ref, len(untold))}\x01")
    if not untold:
        return "".join(pieces)
    skeleton = "".join([
        part.value if type(part) is TextPart
        else contents.get(part.ref) or f"\x00{untold.setdefault(part.ref, len(untold))}\x01"
        for part in source_parts])
    return _TOLD_BY_ORIGINAL + skeleton + _TOLD_BY_ORIGINAL + "".join(pieces)
