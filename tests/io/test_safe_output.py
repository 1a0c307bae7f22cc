"""Every writer of the package, host and native, against hostile targets.

All of them must behave alike: a regular file (or nothing) at the target is
replaced only by a complete output; a symbolic link is replaced, its victim
untouched; a directory, FIFO or device is refused without being opened;
missing parent directories are made; a failure leaves the old target byte
for byte and no temporary; a killed writer's temporary is removed by the
next write of the same target.
"""

from __future__ import annotations

import errno
import faulthandler
import os
import signal
import stat
import subprocess
import sys
import textwrap

import pytest

from tesra import _tesra_native as native
from tesra.data.structure import BaseStructure, Data
from tesra.io.atomic import atomic_output_path
from tesra.io.temporaries import PrivateDirectory
from tests.idml.conftest import csr, psr, story, write_package

TMX = (
    '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en" datatype="plaintext"'
    ' segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" creationtoolversion="1"/><body>'
    + "".join(
        f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>Hello {i}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>Hallo {i}</seg></tuv></tu>'
        for i in range(50)
    )
    + "</body></tmx>\n"
)

PO = 'msgid ""\nmsgstr ""\n"Language: de\\n"\n\nmsgid "One"\nmsgstr "Eins"\n'

OLD = b"old content\n"


@pytest.fixture
def sources(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sources")
    tmx = folder / "in.tmx"
    tmx.write_text(TMX, encoding="utf-8")
    po = folder / "in.po"
    po.write_text(PO, encoding="utf-8")
    html = folder / "in.html"
    html.write_text("<html><body>" + "".join(f"<p>Hello {i}</p>" for i in range(50)) + "</body></html>")
    idml = folder / "in.idml"
    write_package(idml, {f"u{i}": story(psr(csr(f"Hello {i}")), self_id=f"u{i}") for i in range(50)})
    return {"tmx": str(tmx), "po": str(po), "html": str(html), "idml": str(idml)}


def _document() -> BaseStructure:
    return BaseStructure(
        source_locale="en", target_locale="de", target_locales=("de",),
        data={"a": Data("One", "Eins"), "b": Data("Two", "Zwei")},
    )


def _host_atomic(target, sources):
    with atomic_output_path(target) as handle:
        handle.write(b"new\n")


def _host_csv(target, sources):
    from tesra.exporters.csv import export_csv

    export_csv(_document(), target)


def _host_conversion(target, sources):
    from tesra.convert import tmx_to_csv

    tmx_to_csv(sources["tmx"], target)


def _native_convert(target, sources):
    assert native.convert_interchange(sources["tmx"], target, "tmx", "xliff", "en", "de") == 50


def _native_copy(target, sources):
    assert native.convert_interchange(sources["tmx"], target, "tmx", "tmx", copy_if_same=True) == 50


def _native_convert_to_po(target, sources):
    assert native.convert_interchange(sources["tmx"], target, "tmx", "po", "en", "de") == 50


def _native_base_interchange(target, sources):
    assert native.export_base_interchange(_document(), target, "tmx") == 2


def _native_base_po(target, sources):
    assert native.export_base_po(_document(), target) == 2


def _native_base_po_interchange(target, sources):
    document = native.materialize_po(sources["po"], None, None, "auto")
    assert native.export_base_po_interchange(document, target, "xliff") == 1


def _native_text_writer(target, sources):
    document = _document()
    writer = native.TesraWriter(
        target, document.source_locale, document.target_locale, document.target_locales,
        document.format_version, document.export_origin, document.export_timestamp,
        document.source_language, document.target_language, document.target_languages,
        document.extensions,
    )
    for unit_id, data in document.data.items():
        writer.write(unit_id, data)
    writer.close()


WRITERS = [
    _host_atomic, _host_csv, _host_conversion, _native_convert, _native_copy, _native_convert_to_po,
    _native_base_interchange, _native_base_po, _native_base_po_interchange, _native_text_writer,
]


def temporaries(folder) -> list[str]:
    return sorted(name for name in os.listdir(folder) if name.endswith(".tmp"))


@pytest.fixture(autouse=True)
def watchdog():
    # A writer that opened a FIFO would wait for a reader forever.
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def _symlink_to_victim(folder):
    victim = folder / "victim.txt"
    victim.write_bytes(b"precious")
    (folder / "out").symlink_to(victim)
    return "replaced", [(victim, b"precious")]


def _dangling_symlink(folder):
    (folder / "out").symlink_to(folder / "nowhere")
    return "replaced", [(folder / "nowhere", None)]


def _fifo(folder):
    os.mkfifo(folder / "out")
    return "refused", []


def _directory(folder):
    (folder / "out").mkdir()
    return "directory", []


def _existing_file(folder):
    (folder / "out").write_bytes(OLD)
    os.chmod(folder / "out", 0o640)
    return "replaced", []


def _missing_parent(folder):
    return "created", []


TARGETS = [_symlink_to_victim, _dangling_symlink, _fifo, _directory, _existing_file, _missing_parent]


@pytest.mark.parametrize("make", TARGETS)
@pytest.mark.parametrize("write", WRITERS)
def test_hostile_targets(tmp_path, sources, write, make):
    expected, untouched = make(tmp_path)
    target = tmp_path / "deep" / "er" / "out" if make is _missing_parent else tmp_path / "out"
    if expected == "refused":
        with pytest.raises(OSError) as info:
            write(str(target), sources)
        assert (info.value.errno, info.value.filename) == (errno.EINVAL, str(target))
        assert stat.S_ISFIFO(os.lstat(target).st_mode)
    elif expected == "directory":
        with pytest.raises(IsADirectoryError) as info:
            write(str(target), sources)
        assert info.value.filename == str(target)
        assert os.listdir(target) == []
    else:
        write(str(target), sources)
        info = os.lstat(target)
        assert stat.S_ISREG(info.st_mode) and info.st_size > 0 and target.read_bytes() != OLD
        if make is _existing_file:
            assert stat.S_IMODE(info.st_mode) == 0o640
    for other, content in untouched:
        assert (other.read_bytes() if other.exists() else None) == content
    assert temporaries(target.parent) == []


@pytest.mark.parametrize("write", WRITERS)
def test_a_device_is_never_written(tmp_path, sources, write):
    with pytest.raises(OSError) as info:
        write("/dev/null", sources)
    assert (info.value.errno, info.value.filename) == (errno.EINVAL, "/dev/null")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


def _host_csv_conversion(source, target, copy_if_same):
    from tesra.convert import tmx_to_csv

    tmx_to_csv(source, target, source_language="en", target_language="de")
    return 50


def _native_conversion(output):
    def convert(source, target, copy_if_same):
        return native.convert_interchange(source, target, "tmx", output, "en", "de", "full", copy_if_same)

    return convert


@pytest.mark.parametrize(
    "convert, copy_if_same",
    [
        (_native_conversion("xliff"), False),
        (_native_conversion("tmx"), False),
        (_native_conversion("tmx"), True),
        (_native_conversion("po"), False),
        (_host_csv_conversion, False),
    ],
    ids=["xliff", "tmx", "copy", "po", "host-csv"],
)
@pytest.mark.parametrize("link", [False, True], ids=["same path", "hard link"])
def test_converting_a_file_onto_itself_reads_it_whole(tmp_path, convert, copy_if_same, link):
    source = tmp_path / "in.tmx"
    source.write_text(TMX, encoding="utf-8")
    target = source
    if link:
        target = tmp_path / "link.tmx"
        os.link(source, target)
    assert convert(str(source), str(target), copy_if_same) == 50
    written = target.read_text(encoding="utf-8")
    assert "Hallo 49" in written
    if link:
        assert source.read_text(encoding="utf-8") == TMX
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("output, copy_if_same", [("xliff", False), ("tmx", True), ("po", False)])
def test_a_failure_mid_write_keeps_the_old_target(tmp_path, output, copy_if_same):
    source = tmp_path / "cut.tmx"
    source.write_text(TMX[: len(TMX) * 2 // 3], encoding="utf-8")
    target = tmp_path / "out"
    target.write_bytes(OLD)
    with pytest.raises(ValueError) as info:
        native.convert_interchange(str(source), str(target), "tmx", output, "en", "de", "full", copy_if_same)
    assert "invalid XML" in str(info.value)
    assert target.read_bytes() == OLD
    assert temporaries(tmp_path) == []


def test_a_full_disk_keeps_the_old_target(tmp_path, sources):
    # A file-size limit fails the write part-way, as a full disk would.
    target = tmp_path / "out.xlf"
    target.write_bytes(OLD)
    script = textwrap.dedent(
        f"""
        import resource, signal
        # A module compiled under the size limit would be cached cut short.
        import sys; sys.dont_write_bytecode = True
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        from tesra import _tesra_native as native
        try:
            native.convert_interchange({sources['tmx']!r}, {str(target)!r}, "tmx", "xliff", "en", "de")
        except OSError as error:
            print(error.errno, error.filename)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.split() == [str(errno.EFBIG), str(target)]
    assert target.read_bytes() == OLD
    assert temporaries(tmp_path) == []


def test_a_full_disk_in_a_long_native_text_write_keeps_the_old_target(tmp_path):
    # The limit is met by a buffer the writer's own thread writes out while
    # units are still coming: the failure reaches a later write or the close.
    # Units of some hundred bytes fill the output's buffers long before the
    # unit-id registry needs files of its own (which the limit binds too).
    target = tmp_path / "out.tesra"
    target.write_bytes(OLD)
    script = textwrap.dedent(
        f"""
        import resource, signal
        # A module compiled under the size limit would be cached cut short.
        import sys; sys.dont_write_bytecode = True
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (300000, 300000))
        from tesra._tesra_native import TesraWriter
        from tesra.data.structure import Data
        w = TesraWriter({str(target)!r}, "en", None, [], "0.1", "", "", None, None, [], {{}})
        try:
            for i in range(20000):
                w.write(f"u{{i}}", Data("text " * 100))
            w.close()
        except OSError as error:
            print(error.errno, error.filename, i)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    errno_, filename, at = result.stdout.split()
    assert (int(errno_), filename) == (errno.EFBIG, str(target))
    assert int(at) < 19999  # raised by a write, not only by the close
    assert target.read_bytes() == OLD
    assert temporaries(tmp_path) == []


def test_native_errors_name_the_file(tmp_path, sources):
    missing = str(tmp_path / "x.tmx")
    for call in (
        lambda: native.Reader(missing, "tmx"),
        lambda: native.PoReader(missing),
        lambda: native.convert_interchange(missing, str(tmp_path / "y"), "tmx", "xliff"),
        lambda: native.TesraReader(missing),
    ):
        with pytest.raises(FileNotFoundError) as info:
            call()
        assert (info.value.errno, info.value.filename) == (errno.ENOENT, missing)
        assert str(info.value).startswith("[Errno 2] No such file or directory")


@pytest.mark.parametrize(
    "open_reader",
    [
        lambda path: native.Reader(path, "tmx"),
        lambda path: native.PoReader(path),
        lambda path: native.TesraReader(path),
        lambda path: native.materialize_po(path, None, None, "auto"),
        lambda path: native.convert_interchange(path, path + ".out", "tmx", "xliff"),
    ],
    ids=["Reader", "PoReader", "TesraReader", "materialize_po", "convert_interchange"],
)
@pytest.mark.parametrize("kind", ["fifo", "directory", "device"])
def test_native_readers_refuse_what_is_not_a_regular_file(tmp_path, open_reader, kind):
    path = str(tmp_path / "in")
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    else:
        path = "/dev/zero"
    with pytest.raises(OSError) as info:
        open_reader(path)
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        errno.EINVAL, "not a regular file", path)


# --- leftovers of killed writers ---------------------------------------------

_KILLED_NATIVE = """
import sys
from tesra import _tesra_native as native
from tesra.data.structure import Data
writer = native.TesraWriter(sys.argv[1], "en", None, (), "0.1", "", "", None, None, (), {})
writer.write("a", Data("x"))
print("ready", flush=True)
sys.stdin.read()
"""

_KILLED_HOST = """
import sys
from tesra.io.atomic import atomic_output_path
with atomic_output_path(sys.argv[1]) as handle:
    handle.write(b"partial")
    handle.flush()
    print("ready", flush=True)
    sys.stdin.read()
"""

_KILLED_SPOOL = """
import sys
from tesra.io.sqlite_spool import SqliteSpool
spool = SqliteSpool("tesra-test-spool-", "db.sqlite3", ["CREATE TABLE t (x)"])
print("ready", flush=True)
sys.stdin.read()
"""


def _run_and_kill(script, *args, env=None):
    process = subprocess.Popen(
        [sys.executable, "-c", script, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        text=True, env=env,
    )
    try:
        assert process.stdout.readline().strip() == "ready"
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait()
    return process.pid


@pytest.mark.parametrize("killed", [_KILLED_NATIVE, _KILLED_HOST], ids=["native", "host"])
@pytest.mark.parametrize("write", [_host_atomic, _native_text_writer], ids=["host", "native"])
def test_the_next_write_removes_a_killed_writers_temporary(tmp_path, sources, killed, write):
    target = tmp_path / "out"
    target.write_bytes(OLD)
    pid = _run_and_kill(killed, str(target))
    left = temporaries(tmp_path)
    assert len(left) == 1 and left[0].startswith(f".out.{pid}-")
    assert target.read_bytes() == OLD
    write(str(target), sources)
    assert temporaries(tmp_path) == []


def test_a_temporary_still_in_use_is_kept(tmp_path, sources):
    # A writer of another pid namespace: its pid looks gone, its lock is held.
    import fcntl

    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)
    busy = tmp_path / f".out.{dead.stdout.strip()}-abcdefgh.tmp"
    other = tmp_path / ".other.1-abcdefgh.tmp"  # another target's: never touched
    other.write_bytes(b"")
    fd = os.open(busy, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        for write in (_host_atomic, _native_text_writer):
            write(str(tmp_path / "out"), sources)
            assert temporaries(tmp_path) == sorted([busy.name, other.name])
    finally:
        os.close(fd)
    _native_text_writer(str(tmp_path / "out"), sources)
    assert temporaries(tmp_path) == [other.name]


def test_a_killed_runs_spool_directory_is_removed_by_the_next(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    pid = _run_and_kill(_KILLED_SPOOL, env={**os.environ, "TMPDIR": str(tmp_path)})
    (left,) = os.listdir(tmp_path)
    assert left.startswith(f"tesra-test-spool-{pid}-")
    with PrivateDirectory("tesra-test-other-"):
        assert left in os.listdir(tmp_path)  # another kind's: not this one's to judge
    with PrivateDirectory("tesra-test-spool-") as directory:
        assert os.listdir(tmp_path) == [os.path.basename(directory)]
    assert os.listdir(tmp_path) == []


def test_a_live_spool_directory_is_kept(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with PrivateDirectory("tesra-test-spool-") as mine:
        with PrivateDirectory("tesra-test-spool-") as second:
            assert sorted(os.listdir(tmp_path)) == sorted([os.path.basename(mine), os.path.basename(second)])
    assert os.listdir(tmp_path) == []


def test_a_full_disk_is_reported_naming_the_target_by_every_writer(tmp_path, sources):
    # The host writers' failing write or sync raises an OSError naming no file
    # and the engine's a text of its own: either way the user is told which
    # output could not be written.
    script = textwrap.dedent(
        f"""
        import json, os, resource, signal
        import tesra
        from tesra.parse import write
        tmx, po, out = {sources['tmx']!r}, {sources['po']!r}, {str(tmp_path)!r}
        document = tesra.parse.file(tmx)
        document.data = {{f"u{{i}}": tesra.Data("text " * 40) for i in range(400)}}
        page, idml = {sources['html']!r}, {sources['idml']!r}
        page_document, story_document = tesra.parse.file(page), tesra.parse.file(idml)
        for unit in (*page_document.data.values(), *story_document.data.values()):
            unit.target = unit.source.upper()
        writers = {{
            "write.tesra": ("a.tesra", lambda path: write.tesra(document, path)),
            "write.tmx": ("a.tmx", lambda path: write.tmx(document, path)),
            "write.xliff": ("a.xlf", lambda path: write.xliff(document, path)),
            "write.po": ("a.po", lambda path: write.po(document, path)),
            "write.csv": ("a.csv", lambda path: write.csv(document, path)),
            "convert": ("b.xlf", lambda path: tesra.convert.tmx_to_xliff(tmx, path)),
            "stream export": ("c.xlf", lambda path: tesra.stream.file(tmx).export.xliff(path)),
            # Writers that spool first: the spool meets the limit, and is gone
            # by the time the error is seen.
            "write.json_i18n": ("a.json", lambda path: write.json_i18n(document, path)),
            "write.html": ("a.html", lambda path: write.html(document, path)),
            "write.html of a page": ("b.html", lambda path: write.html(page_document, path, page)),
            "write.idml": ("a.idml", lambda path: write.idml(story_document, path, idml)),
            "write.json of a streamed po": ("d.json", lambda path: write.json(tesra.stream.file(po), path)),
            "write.po of a streamed po": ("d.po", lambda path: write.po(tesra.stream.file(po), path)),
            "convert.tmx_to_json": ("e.jsonl", lambda path: tesra.convert.tmx_to_json(tmx, path)),
            "stream.write_jsonl": ("f.jsonl", lambda path: tesra.stream.write_jsonl(tmx, path)),
        }}
        # A module compiled under the size limit would be cached cut short.
        import sys; sys.dont_write_bytecode = True
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        seen = {{}}
        for name, (file_name, call) in writers.items():
            path = os.path.join(out, file_name)
            try:
                call(path)
                seen[name] = ["written", path]
            except OSError as error:
                seen[name] = [error.errno, error.filename == path and path in str(error)]
        print(json.dumps(seen))
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                            timeout=300)
    seen = __import__("json").loads(result.stdout.splitlines()[-1])
    assert seen == {name: [errno.EFBIG, True] for name in seen} and len(seen) == 15
    assert os.listdir(tmp_path) == []
