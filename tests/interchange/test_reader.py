"""The native streaming Reader: header getters, record tuples, batching,
its lifecycle and its errors."""

import os
import threading

import pytest

from tesra import _tesra_native as native


def records(reader, batch_size=256):
    out = []
    while batch := reader.read_batch(batch_size):
        out.extend(batch)
    return out


def test_header_and_records(tmx_file):
    reader = native.Reader(str(tmx_file), "tmx")
    assert reader.version == "1.4"
    assert reader.source_locale == "en-US"
    assert reader.source_language == "en"
    assert reader.target_locales == ["de"]
    assert reader.target_locale == "de"
    assert reader.export_origin == "Tool 2"
    assert reader.export_timestamp == "20240101T000000Z"
    ext = reader.extensions
    assert ext["input_format"] == "tmx"
    assert ext["property.x_project_name"] == "P"
    assert ext["tool_name"] == "Tool"
    rows = records(reader)
    assert [r[1] for r in rows] == ["1", "auto_0", "1#2"]
    complex_, unit_id, source, target, targets, status, extensions, fragment = rows[0]
    assert complex_ is True and fragment.startswith(b"<tesra-fragment><tu tuid=\"1\">")
    assert source == "Hello & bye" and target is None
    assert targets == [("de", "Hallo")]
    assert status == "approved"
    assert extensions == {"unit_id": "1"}
    assert rows[1][0] is False and rows[1][7] is None
    assert rows[1][4] == [("de", "")]
    assert reader.closed
    assert reader.read_batch() == []
    reader.close()
    with pytest.raises(RuntimeError, match="native interchange reader is closed"):
        reader.read_batch()
    assert reader.source_locale == "en-US"


def test_text_mode_and_requested_target(tmx_file):
    reader = native.Reader(str(tmx_file), "tmx", "en_us", "DE", "text")
    rows = records(reader, 1)
    assert [r[3] for r in rows] == ["Hallo", "", None]
    assert all(r[0] is False for r in rows)
    assert "input_format" not in reader.extensions
    reader.close()


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("x", "TMX"), ValueError, "format_name must be 'tmx' or 'xliff', got \"TMX\""),
        (("x", "tmx", None, None, "Full"), ValueError, "mode must be 'full', 'text', or 'text_status', got \"Full\""),
        (("x", "TMX", None, None, "Full"), ValueError, "format_name must be"),
        ((1, "tmx"), TypeError, "path"),
        (("x", "tmx", 3), TypeError, "source_language"),
    ],
)
def test_argument_errors(args, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        native.Reader(*args)


def test_open_errors(tmp_path, write):
    with pytest.raises(FileNotFoundError, match=r"\(os error 2\)"):
        native.Reader(str(tmp_path / "missing.tmx"), "tmx")
    with pytest.raises(ValueError, match="expected XLIFF XML root, found tmx"):
        native.Reader(str(write("a.xlf", "<tmx/>")), "xliff")
    with pytest.raises(ValueError, match="^invalid XML: "):
        native.Reader(str(write("b.tmx", "<tmx a='1' a='2'/>")), "tmx")


def test_batch_size_bounds(tmx_file):
    reader = native.Reader(str(tmx_file), "tmx")
    assert len(reader.read_batch(16384)) == 3
    for bad in (0, 16385):
        with pytest.raises(ValueError, match="batch_size must be between 1 and 16384"):
            reader.read_batch(bad)
    with pytest.raises(TypeError):
        reader.read_batch(None)
    with pytest.raises(OverflowError):
        reader.read_batch(-1)


def test_error_after_records_is_raised_by_the_next_call(write):
    body = "".join(f"<tu><tuv xml:lang='en'><seg>{i}</seg></tuv></tu>" for i in range(3))
    reader = native.Reader(str(write("e.tmx", f"<tmx><body>{body}&nbsp;</body></tmx>")), "tmx")
    assert len(reader.read_batch(10)) == 3
    assert reader.closed
    with pytest.raises(ValueError, match="unresolved XML entity reference: &nbsp;"):
        reader.read_batch(10)
    with pytest.raises(RuntimeError, match="closed"):
        reader.read_batch(10)


def test_close_drops_a_pending_error(write):
    reader = native.Reader(str(write("e.tmx", "<tmx><body><tu/>&nbsp;</body></tmx>")), "tmx")
    assert len(reader.read_batch()) == 1
    reader.close()
    reader.close()
    with pytest.raises(RuntimeError, match="closed"):
        reader.read_batch()


def test_document_without_units_is_closed_at_once(write):
    reader = native.Reader(str(write("e.tmx", "<tmx><header srclang='fr'/><body/></tmx>")), "tmx")
    assert reader.closed
    assert reader.read_batch() == [] == reader.read_batch()
    assert reader.source_locale == "fr"


def test_getters_give_fresh_objects(tmx_file):
    reader = native.Reader(str(tmx_file), "tmx")
    reader.target_locales.append("x")
    reader.extensions["x"] = "y"
    assert reader.target_locales == ["de"]
    assert "x" not in reader.extensions
    reader.close()


def test_concurrent_reads_fail_at_once_and_lose_nothing(write):
    body = "".join(f"<tu><tuv xml:lang='en'><seg>{'x' * 200}</seg></tuv></tu>" for _ in range(50000))
    reader = native.Reader(str(write("big.tmx", f"<tmx><body>{body}</body></tmx>")), "tmx")
    counts, errors = [0, 0], []

    def run(slot):
        while True:
            try:
                batch = reader.read_batch(512)
            except RuntimeError as e:
                errors.append(str(e))
                continue
            if not batch:
                return
            counts[slot] += len(batch)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(counts) == 50000
    assert set(errors) <= {"Already borrowed"}
    reader.close()


def test_windows_1252_document_and_fragment(write):
    doc = (b"<?xml version='1.0' encoding='windows-1252'?><tmx><body><tu a='1'><tuv xml:lang='en'>"
           b"<seg>caf\xe9</seg></tuv></tu></body></tmx>")
    reader = native.Reader(str(write("w.tmx", doc)), "tmx")
    (row,) = records(reader)
    assert row[2] == "café"
    assert "café".encode() in row[7]
    reader.close()


def test_changing_batch_sizes_keep_order(write):
    body = "".join(f"<tu tuid='u{i}'><tuv xml:lang='en'><seg>{i}</seg></tuv></tu>" for i in range(3000))
    reader = native.Reader(str(write("many.tmx", f"<tmx><body>{body}</body></tmx>")), "tmx")
    ids, sizes = [], [1000, 1, 7, 2000, 3, 16384]
    for size in sizes * 3:
        batch = reader.read_batch(size)
        assert len(batch) <= size
        ids.extend(r[1] for r in batch)
    while batch := reader.read_batch(5):
        ids.extend(r[1] for r in batch)
    assert ids == [f"u{i}" for i in range(3000)]


def test_error_after_read_ahead_batches(write):
    body = "".join(f"<tu><tuv xml:lang='en'><seg>{i}</seg></tuv></tu>" for i in range(1000))
    reader = native.Reader(str(write("bad.tmx", f"<tmx><body>{body}&bad;</body></tmx>")), "tmx")
    count = 0
    with pytest.raises(ValueError, match="unresolved XML entity reference: &bad;"):
        while batch := reader.read_batch(300 if count < 300 else 7):
            count += len(batch)
    assert count == 1000


def test_read_units_builds_rich_units_in_one_context(write):
    body = '<tu tuid="a" changedate="20240101T000000Z"><tuv xml:lang="en"><seg>s</seg></tuv></tu>' * 3
    reader = native.Reader(str(write("r.tmx", f"<tmx><header srclang='en'/><body>{body}</body></tmx>")), "tmx")
    (unit_id, data), = reader.read_units(1, False, "dom")
    assert unit_id == "a" and data.extensions["domain"] == "dom" and data.meta.updated == "20240101T000000Z"
    # The units come built for the requested target of the first call.
    with pytest.raises(ValueError, match="requested_target must stay the same"):
        reader.read_units(1, True, None)
    with pytest.raises(ValueError, match="read_batch cannot follow read_units"):
        reader.read_batch(1)
    rest = []
    while batch := reader.read_units(5, False, None):
        rest += [item[0] for item in batch]
    assert rest == ["a#2", "a#3"]
