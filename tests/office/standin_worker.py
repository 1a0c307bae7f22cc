"""A stand-in for the outside office worker, for the worker client's tests.

It speaks the framed protocol on its standard streams and answers from the
in-process engine's own reader and rewriter (never the public functions,
which would pick the worker again). ``TESRA_STANDIN_MODE`` switches on one
fault: no-ready, wrong-id, error-ready, stray-output, early-exit, oversize,
die-after-unit, error, progress, no-result, slow, bad-json, flood, unit-flood
(units without end), warning-flood (warnings without end after a result).
"""

from __future__ import annotations

import os
import sys
import time
import uuid

from tesra.office.errors import OfficeError
from tesra.office.extract import _iter_extract_units, _with_adjacent_context
from tesra.office.options import (
    ExtraTranslationPolicy,
    MissingTranslationPolicy,
    OfficeExportOptions,
    OfficeImportOptions,
)
from tesra.office.protocol import HEADER, FrameType, ProtocolFrame, decode_frame, encode_frame, unit_payload_to_data
from tesra.office.rewrite import _rewrite_package
from tesra.office.spool import _TranslationSpool

MODE = os.environ.get("TESRA_STANDIN_MODE", "")
IN, OUT = sys.stdin.buffer, sys.stdout.buffer


def read_frame() -> ProtocolFrame | None:
    header = IN.read(HEADER.size)
    if len(header) < HEADER.size:
        return None
    length = int.from_bytes(header[28:32], "big")
    return decode_frame(header + IN.read(length), 2**32)


def send(frame_type: int, request_id: uuid.UUID, payload: dict) -> None:
    OUT.write(encode_frame(ProtocolFrame(frame_type, request_id, payload), 2**32))
    OUT.flush()


def options_from(payload: dict, cls: type) -> OfficeImportOptions:
    values = dict(payload)
    for name, enum in (("missing_translation_policy", MissingTranslationPolicy),
                       ("extra_translation_policy", ExtraTranslationPolicy)):
        if name in values:
            values[name] = enum(values[name])
    if cls is OfficeImportOptions:
        values = {k: v for k, v in values.items() if k in OfficeImportOptions.__dataclass_fields__}
    return cls(**values)


def extract(frame: ProtocolFrame) -> None:
    rid, required = frame.request_id, frame.payload["required"]
    if MODE == "error":
        send(FrameType.ERROR, rid, {"required": {"message": "bad package"}})
        return
    if MODE == "oversize":
        OUT.write(encode_frame(ProtocolFrame(FrameType.UNIT, rid, {}))[:28] + (2**32 - 1).to_bytes(4, "big"))
        OUT.flush()
        time.sleep(30)
    if MODE == "bad-json":
        OUT.write(encode_frame(ProtocolFrame(FrameType.DOCUMENT_START, rid, {}))[:28]
                  + (9).to_bytes(4, "big") + b"{not json")
        OUT.flush()
        time.sleep(30)
    options = options_from(required["options"], OfficeImportOptions)
    send(FrameType.DOCUMENT_START, rid, {"required": {"source_fingerprint": "sha256:standin"}})
    send(FrameType.WARNING, rid, {"required": {"code": "standin", "message": "hello"}})
    while MODE == "unit-flood":
        send(FrameType.UNIT, rid, {"required": {"unit_id": "docx:body:p/0", "source": "x" * 200}})
    units = _with_adjacent_context(_iter_extract_units(
        required["source_path"], required["format"], "sha256:standin", options))
    for unit_id, data in units:
        send(FrameType.UNIT, rid, {"required": {"unit_id": unit_id, "source": data.source},
                                   "optional": {"extensions": data.extensions}})
        if MODE == "die-after-unit":
            sys.stderr.write("standin died\n")
            sys.exit(3)
        if MODE == "progress":
            send(FrameType.PROGRESS, rid, {})
    send(FrameType.DONE, rid, {})


def reinsert(frame: ProtocolFrame) -> None:
    rid, required = frame.request_id, frame.payload["required"]
    units = []
    while True:
        unit = read_frame()
        if unit is None or unit.frame_type == FrameType.TRANSLATION_END:
            break
        unit_id, data = unit_payload_to_data(unit.payload)
        data.target = unit.payload["required"]["target"]
        units.append((unit_id, data))
    if MODE == "no-result":
        send(FrameType.DONE, rid, {})
        return
    options = options_from(required["options"], OfficeExportOptions)
    spool = _TranslationSpool(iter(units), None, options, None)
    try:
        warnings, written = _rewrite_package(required["source_path"], required["output_path"],
                                             required["format"], spool, options, None)
    except OfficeError as exc:
        send(FrameType.ERROR, rid, {"required": {"message": str(exc)}})
        return
    finally:
        spool.close()
    send(FrameType.RESULT, rid, {"required": {"units_written": written, "output_bytes": str(
        os.path.getsize(required["output_path"]))}})
    while MODE == "warning-flood":
        send(FrameType.WARNING, rid, {"required": {"code": "standin", "message": "again " * 40}})
    for warning in warnings:
        send(FrameType.WARNING, rid, {"required": {"code": warning.code, "message": warning.message},
                                      "optional": {"unit_id": warning.unit_id, "part": warning.part}})
    send(FrameType.WARNING, rid, {"required": {"code": "standin", "message": "written"},
                                  "optional": {"unit_id": None, "extensions": {"a": "b"}}})
    send(FrameType.DONE, rid, {})


def main() -> None:
    if MODE == "early-exit":
        sys.stderr.write("standin refuses to start\n")
        sys.exit(2)
    if MODE == "flood":
        # Far more diagnostics than a pipe holds, before and while working.
        sys.stderr.write("diagnostic line\n" * 250000)
        sys.stderr.flush()
    hello = read_frame()
    if hello is None:
        return
    if MODE == "no-ready":
        time.sleep(30)
    if MODE == "stray-output":
        OUT.write(b"Starting the office worker, please wait...\n")
        OUT.flush()
        time.sleep(30)
    rid = uuid.uuid4() if MODE == "wrong-id" else hello.request_id
    send(FrameType.ERROR if MODE == "error-ready" else FrameType.READY, rid, {})
    while (frame := read_frame()) is not None:
        if MODE == "slow":
            time.sleep(30)
        if frame.frame_type == FrameType.EXTRACT_REQUEST:
            extract(frame)
        elif frame.frame_type == FrameType.REINSERT_REQUEST:
            reinsert(frame)


if __name__ == "__main__":
    main()
