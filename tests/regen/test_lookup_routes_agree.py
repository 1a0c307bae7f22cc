"""A translation found by a look-up is the same translation whichever way
the document reaches the regenerator: read whole, streamed from its path,
as a program's own generator of its units, or handed to a worker (async).

Originals (XLIFF 1.2, XLIFF 2, TMX) whose units share a tokened message,
repeat a text that the translator translated twice differently, hold a
source of white space only, or are plain, go through a catalogue of
``write.po`` (codes as their content, or as tokens), are translated, and
the catalogue is then changed as it is in the wild: its id lines kept,
renumbered, rotated or a few removed, its entries shuffled, one deleted.
Every route must write each unit as the whole read does, and tell the
same warnings."""

from __future__ import annotations

import dataclasses
import random
import re
from pathlib import Path

import polib
import pytest

import tesra
from tests.regen.routes import as_generator, by_every_route

XLIFF1 = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
          'xmlns="urn:oasis:names:tc:xliff:document:1.2">\n<file original="f" source-language="en" '
          'target-language="fr" datatype="plaintext"><body>\n{}</body></file></xliff>\n')
XLIFF2 = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="2.0" '
          'xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" trgLang="fr">\n<file id="f">\n'
          '{}</file></xliff>\n')
TMX = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="x" '
       'creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" srclang="en" datatype="plaintext"/>\n'
       '<body>\n{}</body></tmx>\n')
HEADS = {"xliff1": XLIFF1, "xliff2": XLIFF2, "tmx": TMX}
RECORD = {
    "xliff1": '<trans-unit id="{id}"><source>{source}</source></trans-unit>\n',
    "xliff2": '<unit id="{id}"><segment><source>{source}</source></segment></unit>\n',
    "tmx": '<tu tuid="{id}"><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu>\n',
}
SUFFIX = {"xliff1": "xlf", "xliff2": "xlf", "tmx": "tmx"}
KIND = {"xliff1": "xliff", "xliff2": "xliff", "tmx": "tmx"}
ROUTES = ("whole", "streamed", "generator", "async")

# The sources of each shape, by format: two units of one tokened message
# whose placeholders stand in the other order; a text twice; a code pair.
SHARED = {
    "xliff1": ['Open <ph id="1">%s</ph> and <ph id="2">%d</ph>', 'Open <ph id="1">%d</ph> and <ph id="2">%s</ph>'],
    "xliff2": ['Open <ph id="1" disp="%s"/> and <ph id="2" disp="%d"/>',
               'Open <ph id="1" disp="%d"/> and <ph id="2" disp="%s"/>'],
    "tmx": ['Open <ph x="1">%s</ph> and <ph x="2">%d</ph>', 'Open <ph x="1">%d</ph> and <ph x="2">%s</ph>'],
}
CODED = {"xliff1": 'Save <g id="1">file</g> now', "xliff2": 'Save <pc id="1">file</pc> now',
         "tmx": 'Save <bpt i="1">&lt;b&gt;</bpt>file<ept i="1">&lt;/b&gt;</ept> now'}
# (a catalogue without tokens shows nothing of these codes: their units are left)
UNTRACED = {CODED["xliff1"], CODED["xliff2"], *SHARED["xliff2"]}
TWIN = "Copy here"
SPACES = ["  ", "\n    ", " \t "]

IDS = ("kept", "renumbered", "rotated-1", "rotated-2", "removed")
CATALOGUES = ("default", "tokens")

_ID = re.compile(r"tesra_unit_id_v1:[0-9a-f]+")
_UNIT = re.compile(r'<(trans-unit|unit|tu)\b[^>]*?\b(?:id|tuid)="([^"]+)".*?</\1>', re.S)


@dataclasses.dataclass(frozen=True)
class Drawn:
    """An original's units and what becomes of its catalogue: its id lines
    (``IDS``), and after that those at the places ``removed`` dropped; the
    entry at ``deleted`` gone; its entries shuffled, or put in ``order``
    (their places as written)."""

    fmt: str
    sources: tuple[str, ...]
    catalogue: str
    ids: str
    shuffled: bool
    deleted: int | None
    removed: tuple[int, ...]
    order: tuple[int, ...] = ()

    def name(self, seed):
        return "-".join([str(seed), self.fmt, self.catalogue, self.ids, *(["a-few-removed"] if self.removed else []),
                         "shuffled" if self.shuffled else "in-order",
                         "one-deleted" if self.deleted is not None else "none-deleted"])


def _draw(seed: int) -> Drawn:
    """The original and the catalogue's changes of one seed: a few of the
    shapes (a shared tokened message, twins of plain words or of a code
    pair, white space, a code pair, plain words) in a drawn order."""
    draw = random.Random(seed)
    fmt = draw.choice(sorted(HEADS))
    sources = []
    for number in range(draw.randint(2, 4)):
        shape = draw.choice(["shared", "shared", "twins", "coded-twins", "space", "coded", "plain"])
        if shape == "shared":
            sources.extend(SHARED[fmt])
        elif shape == "twins":
            sources.extend([TWIN, TWIN])
        elif shape == "coded-twins":
            sources.extend([CODED[fmt], CODED[fmt]])
        elif shape == "space":
            sources.append(draw.choice(SPACES))
        elif shape == "coded":
            sources.append(CODED[fmt])
        else:
            sources.append(f"Plain words {number}")
    draw.shuffle(sources)
    deleted = draw.randrange(len(sources)) if draw.random() < 0.3 else None
    # (rotated ids and the catalogue of tokens drawn twice as often: a look-up
    # has most to choose among there)
    ids = draw.choice([*IDS, "rotated-1", "rotated-2"])
    removed = ()
    if ids != "removed" and draw.random() < 0.5:
        removed = tuple(sorted(draw.sample(range(len(sources)), k=draw.randint(1, min(3, len(sources))))))
    return Drawn(fmt, tuple(sources), draw.choice([*CATALOGUES, "tokens"]), ids, draw.random() < 0.5, deleted, removed)


def _write_original(path: Path, fmt: str, sources) -> None:
    body = "".join(RECORD[fmt].format(id=f"u{number}", source=source) for number, source in enumerate(sources))
    path.write_text(HEADS[fmt].format(body), encoding="utf-8")


def _translation(number: int, message: str) -> str:
    """Entry ``number``'s translation of ``message``: its words in French,
    the entry's number after them (twins translated apart); a message of
    white space only kept as it is, as a translator's tool copies it."""
    if not message.strip():
        return message
    for english, french in (("Open", "Ouvrir"), (" and ", " et "), ("Copy here", "Copier ici"), ("Save", "Enregistrer"),
                            ("file", "fichier"), ("now", "maintenant"), ("Plain words", "Mots simples")):
        message = message.replace(english, french)
    return f"{message} #{number}"


def _id_lines(entries: list[polib.POEntry], ids: str, removed=()) -> None:
    """The entries' id lines as ``ids`` says (kept; naming units the
    original does not hold; each naming the unit ``n`` entries further on;
    all gone), then those at the places ``removed`` gone."""
    comments = [entry.comment for entry in entries]
    if ids == "renumbered":
        comments = [_ID.sub("tesra_unit_id_v1:" + f"n{number}".encode().hex(), comment)
                    for number, comment in enumerate(comments)]
    elif ids.startswith("rotated"):
        step = int(ids.rsplit("-", 1)[1])
        comments = comments[step:] + comments[:step]
    elif ids == "removed":
        comments = [""] * len(comments)
    comments = ["" if place in removed else comment for place, comment in enumerate(comments)]
    for entry, comment in zip(entries, comments):
        entry.comment = comment


def _catalogue(tmp_path: Path, drawn: Drawn, seed: int = 0) -> tuple[Path, Path]:
    """The original of ``drawn`` and its catalogue, translated and changed."""
    original = tmp_path / f"original.{SUFFIX[drawn.fmt]}"
    _write_original(original, drawn.fmt, drawn.sources)
    options = {"target_language": "fr"} if drawn.fmt == "tmx" else {}
    document = getattr(tesra.parse, KIND[drawn.fmt])(str(original), progress=False, **options)
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(document, str(catalogue), resolve_placeholders=drawn.catalogue == "default")
    po = polib.pofile(str(catalogue))
    entries = list(po)
    for number, entry in enumerate(entries):
        entry.msgstr = _translation(number, entry.msgid)
        entry.flags = [flag for flag in entry.flags if flag != "fuzzy"]
    _id_lines(entries, drawn.ids, drawn.removed)
    if drawn.order:
        entries = [entries[place] for place in drawn.order]
    if drawn.deleted is not None and drawn.deleted < len(entries):
        del entries[drawn.deleted]
    if drawn.shuffled:
        random.Random(seed).shuffle(entries)
    po[:] = entries
    po.save(str(catalogue))
    return original, catalogue


def _read(catalogue: Path):
    def read(route):
        if route == "streamed":
            return tesra.stream.po(str(catalogue))
        whole = tesra.parse.po(str(catalogue))
        if route == "generator":
            # A program's own stream of the entries, read once, with the header a whole read tells.
            return as_generator(whole, tesra.stream.po(str(catalogue)).items, extensions=dict(whole.extensions))
        return whole
    return read


def _units(written: bytes) -> dict[str, str]:
    """Each unit of an output, by its id: its element as written."""
    return {match.group(2): match.group() for match in _UNIT.finditer(written.decode("utf-8"))}


_TARGET = re.compile(r'<target[^>]*>(.*?)</target>|<tuv xml:lang="fr"><seg>(.*?)</seg>', re.S)


def _own_translations(whole: bytes, sources) -> list[str]:
    """The units of ``whole`` that do not hold their own entry's translation
    (entry ``n`` is unit ``n``'s: ``#n`` closes it; a source of white space
    only is its own translation; a source None is not asked about)."""
    units = _units(whole)
    wrong = []
    for number, source in enumerate(sources):
        if source is None:
            continue
        found = _TARGET.search(units[f"u{number}"])
        text = None if found is None else found.group(1) if found.group(1) is not None else found.group(2)
        if text is None or (text != source if not source.strip() else not text.endswith(f"#{number}")):
            wrong.append(f"u{number}: {text!r}")
    return wrong


def _differing_units(tmp_path: Path, fmt: str, original: Path, catalogue: Path, routes=ROUTES):
    """By route: the ids of the units the route writes otherwise than the
    whole read (and both writings), and whether its warnings differ; and the
    whole read's output and warnings."""
    done = by_every_route(KIND[fmt], _read(catalogue), original, tmp_path / "out", routes=routes,
                          **({"target_locale": "fr"} if fmt == "tmx" else {}))
    whole_bytes, whole_warnings = done["whole"]
    whole = _units(whole_bytes)
    differ = {}
    for route, (written, warnings) in done.items():
        units = _units(written)
        wrong = {unit: (whole.get(unit), units.get(unit)) for unit in whole.keys() | units.keys()
                 if whole.get(unit) != units.get(unit)}
        differ[route] = (wrong, warnings != whole_warnings, warnings)
    return differ, whole_bytes, whole_warnings


def _disagreements(differ, whole_warnings) -> list[str]:
    """What each route wrote or told otherwise than the whole read."""
    found = []
    for route, (wrong, warned_otherwise, warnings) in differ.items():
        if wrong:
            found.append(f"{route}: {len(wrong)} unit(s) differ from the whole read: {wrong}")
        if warned_otherwise:
            found.append(f"{route}: told {warnings} against the whole read's {whole_warnings}")
    return found


# --- drawn catalogues -------------------------------------------------------

SEEDS = range(128)
DRAWN = [pytest.param(seed, drawn, id=drawn.name(seed)) for seed, drawn in ((seed, _draw(seed)) for seed in SEEDS)]


@pytest.mark.parametrize(("seed", "drawn"), DRAWN)
def test_every_route_writes_each_unit_as_the_whole_read_does(tmp_path, seed, drawn):
    (tmp_path / "out").mkdir()
    original, catalogue = _catalogue(tmp_path, drawn, seed)
    differ, whole, _ = _differing_units(tmp_path, drawn.fmt, original, catalogue)
    problems = _disagreements(differ, differ["whole"][2])
    if drawn.ids == "kept" and not drawn.removed and drawn.deleted is None:
        # Each entry under its own unit's id: the whole read writes each unit
        # its own translation, twins apart, whatever the entries' order.
        asked = [None if drawn.catalogue == "default" and source in UNTRACED else source
                 for source in drawn.sources]
        problems += [f"whole: {unit}" for unit in _own_translations(whole, asked)]
    assert not problems


# --- the shapes a stream has chosen otherwise on ----------------------------

# shape -> (its catalogue, its id lines, the places of id lines then removed, its sources by format[, the
# entries' order])
SHAPES = {
    # Two units of one tokened message, the second's entry in a context of
    # its id; each id line names the next entry's unit and one is gone: the
    # context tells the second's entry, the other entry is the first's.
    "shared-tokened-message-ids-rotated-one-removed": (
        "tokens", "rotated-1", (1,), lambda fmt: [TWIN, SHARED[fmt][1], SHARED[fmt][0]]),
    "shared-tokened-message-ids-rotated-by-two-one-removed": (
        "tokens", "rotated-2", (0,), lambda fmt: [SHARED[fmt][1], SHARED[fmt][0], TWIN]),
    # The same, the context's entry without its id line, the other entry's
    # naming the unit of that context: the context decides.
    "shared-tokened-message-ids-rotated-context-s-removed": (
        "tokens", "rotated-1", (2,), lambda fmt: ["Intro", SHARED[fmt][1], SHARED[fmt][0]]),
    # ... and the context's entry before the other: neither entry is given twice.
    "shared-tokened-message-context-s-entry-first": (
        "tokens", "rotated-1", (2,), lambda fmt: ["Intro", SHARED[fmt][0], SHARED[fmt][1]], (0, 2, 1)),
    "coded-twins-context-s-entry-first": ("tokens", "rotated-1", (2,), lambda fmt: ["Intro", CODED[fmt], CODED[fmt]],
                                          (0, 2, 1)),
    # A unit of a code pair whose id line names the next unit.
    "code-pair-ids-rotated-by-one": ("tokens", "rotated-1", (), lambda fmt: [TWIN, TWIN, CODED[fmt], "Open"]),
    # Twins translated differently, each entry's id line naming the unit two on.
    "twins-ids-rotated-by-two": ("default", "rotated-2", (), lambda fmt: [TWIN, TWIN, "Open", "End"]),
    # A unit whose source is only white space, among units found by their text.
    "white-space-ids-renumbered": ("tokens", "renumbered", (), lambda fmt: ["Intro", "  ", CODED[fmt], "End"]),
    "white-space-ids-rotated-by-one": ("tokens", "rotated-1", (), lambda fmt: ["Intro", "\n    ", CODED[fmt], "End"]),
    "white-space-ids-rotated-by-two": ("tokens", "rotated-2", (), lambda fmt: [" \t ", SHARED[fmt][0], TWIN, TWIN]),
}


@pytest.mark.parametrize("fmt", ["xliff1", "tmx"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_each_unit_of_a_changed_catalogue_takes_its_own_entry_by_every_route(tmp_path, shape, fmt):
    # However its id lines moved, each entry is still told to be one unit's
    # (its id, its context, its text): each unit takes its own translation,
    # nothing is told, and every route writes what the whole read writes.
    catalogue_kind, ids, removed, sources, *order = SHAPES[shape]
    drawn = Drawn(fmt, tuple(sources(fmt)), catalogue_kind, ids, False, None, removed, *order)
    (tmp_path / "out").mkdir()
    original, catalogue = _catalogue(tmp_path, drawn)
    differ, whole, whole_warnings = _differing_units(tmp_path, fmt, original, catalogue)
    problems = [f"whole: {unit}" for unit in _own_translations(whole, drawn.sources)]
    problems += [f"whole: told {message}" for message in whole_warnings]
    assert not problems + _disagreements(differ, whole_warnings)


# A memory that holds one tuid twice, its first unit without a variant of the
# language: that unit is its record's own though nothing of it can be written,
# so the second record takes its own entry (named by the context the
# catalogue gives a repeated id), whether or not an id line names it.
_TWICE_TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en" \
srclang="en" datatype="plaintext"/>
<body>
<tu tuid="Open"><tuv xml:lang="en"><seg>Open</seg></tuv></tu>
<tu tuid="Open"><tuv xml:lang="en"><seg>Open</seg></tuv><tuv xml:lang="fr"><seg>Ouvrez</seg></tuv></tu>
</body></tmx>
"""


@pytest.mark.parametrize("id_line", ["#. tesra_unit_id_v1:6e32\n", ""], ids=["renumbered", "removed"])
def test_a_record_whose_unit_has_nowhere_to_go_keeps_it_from_the_next_record_on_every_route(tmp_path, id_line):
    original = tmp_path / "original.tmx"
    original.write_text(_TWICE_TMX, encoding="utf-8")
    catalogue = tmp_path / "catalogue.po"
    catalogue.write_text('msgid ""\nmsgstr ""\n"Language: fr\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
                         'msgid "Open"\nmsgstr "T0"\n\n'
                         f'{id_line}msgctxt "Open#2"\nmsgid "Open"\nmsgstr "T2"\n', encoding="utf-8")
    (tmp_path / "out").mkdir()
    done = by_every_route("tmx", _read(catalogue), original, tmp_path / "out", target_locale="fr")
    assert {written for written, _ in done.values()} == {done["whole"][0]}
    assert '<tuv xml:lang="fr"><seg>T2</seg></tuv>' in done["whole"][0].decode()
