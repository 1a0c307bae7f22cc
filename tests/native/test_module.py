"""What the host sees of the native module itself: members, signatures,
argument conversion and the mapping of engine failures to host exceptions."""

import errno
import importlib.metadata
import inspect
import os
import pathlib
import threading
import time

import pytest

from tesra import _tesra_native as native


MEMBER_ORDER = [
    "Reader", "convert_interchange", "export_base_interchange", "export_stream_interchange",
    "TesraReader", "TesraWriter", "materialize_interchange", "detect_placeholders",
    "project_placeholders", "project_data_placeholders", "resolve_data_placeholders",
    "literalize_data_placeholders", "canonicalize_placeholders", "reform_placeholders",
    "PoReader", "materialize_po", "export_base_po", "export_base_po_interchange", "backend_version",
]


def test_members_are_added_in_their_fixed_order_public_first():
    names = [n for n in vars(native) if not n.startswith("__")]
    public = [n for n in names if not n.startswith("_")]
    assert names[: len(public)] == public
    assert public == [n for n in MEMBER_ORDER if n in public]


def test_every_callable_has_a_text_signature():
    for name, member in vars(native).items():
        if name.startswith("__") or not callable(member):
            continue
        signature = inspect.signature(member)
        if isinstance(member, type):
            assert member.__module__ == "tesra._tesra_native"
            assert member.__bases__ == (object,)
            for attr, method in vars(member).items():
                if callable(method) and not attr.startswith("_"):
                    params = list(inspect.signature(method).parameters)
                    assert params[0] == "self", (name, attr)
        assert signature is not None
    assert str(inspect.signature(native.backend_version)) == "()"
    assert str(inspect.signature(native._raise_os_error)) == "(error_number, filename=None)"
    assert str(inspect.signature(native._UnitQueue)) == "()"


def test_backend_version_is_the_installed_package_version():
    assert native.backend_version() == importlib.metadata.version("tesra")
    with pytest.raises(TypeError):
        native.backend_version(1)


GOOD = {"text": "t", "optional_text": None, "flag": False, "count": 0, "optional_count": None,
        "path": "p", "texts": ()}


def test_arguments_convert_strictly():
    assert native._convert_args(**GOOD) == ("t", None, False, 0, None, b"p", ())
    assert native._convert_args("é", "o", True, 2**64 - 1, 5, pathlib.Path("a/b"), ["x", "y"]) == (
        "é", "o", True, 2**64 - 1, 5, b"a/b", ("x", "y"))
    assert native._convert_args(**{**GOOD, "path": b"raw\xff"})[5] == b"raw\xff"


@pytest.mark.parametrize(
    ("name", "value", "kind", "message"),
    [
        ("text", b"t", TypeError, "argument 'text' must be str, not bytes"),
        ("text", pathlib.Path("t"), TypeError, "argument 'text' must be str, not PosixPath"),
        ("optional_text", 1, TypeError, "argument 'optional_text' must be str or None, not int"),
        ("flag", None, TypeError, "argument 'flag' must be bool, not NoneType"),
        ("flag", 1, TypeError, "argument 'flag' must be bool, not int"),
        ("count", -1, OverflowError, "argument 'count'"),
        ("count", 2**64, OverflowError, "argument 'count'"),
        ("count", 1.0, TypeError, "argument 'count' must be int, not float"),
        ("count", "1", TypeError, "argument 'count' must be int, not str"),
        ("optional_count", -5, OverflowError, "argument 'optional_count'"),
        ("path", 3, TypeError, "argument 'path' must be str, bytes or os.PathLike, not int"),
        ("path", "a\x00b", OSError, "file name contained an unexpected NUL byte"),
        ("path", b"a\x00b", OSError, "file name contained an unexpected NUL byte"),
        ("texts", "ab", TypeError, "argument 'texts' must be tuple or list of str, not str"),
        ("texts", ("a", 1), TypeError, "argument 'texts' items must be str, not int"),
    ],
)
def test_argument_errors_name_the_argument(name, value, kind, message):
    with pytest.raises(kind) as info:
        native._convert_args(**{**GOOD, name: value})
    assert type(info.value) is kind
    assert message in str(info.value)
    if kind is not OSError:
        assert "_convert_args()" in str(info.value)


def test_missing_or_unknown_arguments_are_type_errors():
    with pytest.raises(TypeError):
        native._convert_args("t")
    with pytest.raises(TypeError):
        native._convert_args(**GOOD, extra=1)


@pytest.mark.parametrize(
    ("number", "kind"),
    [
        (errno.ENOENT, FileNotFoundError),
        (errno.EPERM, PermissionError),
        (errno.EACCES, PermissionError),
        (errno.ECONNREFUSED, ConnectionRefusedError),
        (errno.ECONNRESET, ConnectionResetError),
        (errno.ECONNABORTED, ConnectionAbortedError),
        (errno.EPIPE, BrokenPipeError),
        (errno.EEXIST, FileExistsError),
        (errno.EAGAIN, BlockingIOError),
        (errno.ENOTDIR, NotADirectoryError),
        (errno.EISDIR, IsADirectoryError),
        (errno.ETIMEDOUT, TimeoutError),
        (errno.EINTR, InterruptedError),
        (errno.EIO, OSError),
        (errno.ENOSPC, OSError),
    ],
)
def test_os_errors_by_error_number(number, kind):
    with pytest.raises(OSError) as info:
        native._raise_os_error(number, "some/file")
    assert type(info.value) is kind
    text = f"{os.strerror(number)} (os error {number})"
    assert info.value.args == (number, text)
    assert (info.value.errno, info.value.strerror, info.value.filename) == (number, text, "some/file")


def test_memory_error_gets_the_message_alone():
    with pytest.raises(MemoryError) as info:
        native._raise_os_error(errno.ENOMEM)
    assert info.value.args == (f"{os.strerror(errno.ENOMEM)} (os error {errno.ENOMEM})",)


def test_filename_defaults_to_none():
    with pytest.raises(PermissionError) as info:
        native._raise_engine_error("errno")
    assert info.value.filename is None and info.value.errno == errno.EACCES


@pytest.mark.parametrize(
    ("kind", "exception", "args"),
    [
        ("io", OSError, ("failed to fill whole buffer",)),
        ("fault", RuntimeError, ("dictionary changed size during iteration",)),
        ("other", RuntimeError, ("unexpected engine state",)),
    ],
)
def test_engine_failures_never_end_the_process(kind, exception, args):
    with pytest.raises(exception) as info:
        native._raise_engine_error(kind)
    assert type(info.value) is exception and info.value.args == args


def test_a_reader_busy_on_its_file_refuses_other_calls(tmp_path):
    path = tmp_path / "doc.tesra"
    path.write_text(
        '@tesra 1\ndocument {\n  source_locale = "en"\n}\n'
        + "".join(f'unit "u{i}" {{\n  source = "s"\n}}\n' for i in range(100_000)),
        encoding="utf-8",
    )
    reader = native.TesraReader(str(path))
    errors = []
    ids = []

    def other():
        for _ in range(3000):
            try:
                reader.closed
                ids.extend(unit_id for unit_id, _ in reader.read_batch(1))
            except RuntimeError as error:
                errors.append(str(error))

    thread = threading.Thread(target=other)
    thread.start()
    while True:
        try:
            batch = reader.read_batch(4096)
        except RuntimeError as error:
            errors.append(str(error))
            continue
        if not batch:
            break
        ids.extend(unit_id for unit_id, _ in batch)
    thread.join()
    # Each call ran whole or not at all: every unit was read exactly once.
    assert set(errors) <= {"Already borrowed", "Already mutably borrowed"}
    assert sorted(ids) == sorted(f"u{i}" for i in range(100_000))
    reader.close()
    assert reader.closed
