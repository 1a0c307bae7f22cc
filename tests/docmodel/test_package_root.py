import json
import subprocess
import sys

import importlib.util

import pytest

import tesra
from tesra import _api
from tesra._compiled_manifest import EXPECTED_COMPILED_MODULES
from tesra.data import structure, tag_types
from tesra.types.match import MatchResult


def run_python(code: str, env=None) -> str:
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            check=True, env=env)
    return result.stdout


def test_import_loads_no_reader_writer_database_or_native_code():
    code = (
        "import sys, json, tesra, tesra.types, tesra.core.logger, tesra._accelerators\n"
        "tesra.Data; tesra.TieType; dir(tesra)\n"
        "print(json.dumps(sorted(sys.modules)))"
    )
    loaded = json.loads(run_python(code))
    heavy = ("tesra._tesra_native", "tesra.parse", "tesra.parsers", "tesra.exporters", "tesra.db",
             "tesra.database", "tesra.io", "tesra.office", "tesra.logic", "tesra.data.targets",
             "tesra.data.dict_projection", "lxml", "openpyxl", "psycopg",
             "numba", "tqdm")
    offenders = [m for m in loaded if any(m == h or m.startswith(h + ".") for h in heavy)]
    assert offenders == []


def test_document_methods_work_on_the_least_import():
    # The model's methods find their work through the root's table, whatever
    # imported the model first.
    code = (
        "from tesra.data.structure import BaseStructure, Data\n"
        "doc = BaseStructure('en', 'de', {'u': Data('s', 't')})\n"
        "print(len(doc.to_dict()), sorted(doc.split_targets()), type(doc.export).__name__)"
    )
    assert run_python(code).split() == ["1", "['de']", "ExportProxy"]



def test_the_model_loads_without_the_dataclass_machinery_yet_describes_itself_to_it():
    code = (
        "import sys\n"
        "from tesra.data.structure import Data\n"
        "print(sorted({'dataclasses', 'inspect'} & set(sys.modules)))\n"
        "import dataclasses\n"
        "print([f.name for f in dataclasses.fields(Data)][:2], dataclasses.is_dataclass(Data('s')))"
    )
    assert run_python(code).splitlines() == ["[]", "['source', 'target'] True"]

def test_api_module_imports_nothing_else_of_the_package():
    # (the root itself loads the table through which documents find their work)
    code = "import sys, json, importlib; importlib.import_module('tesra._api');" \
           "print(json.dumps(sorted(m for m in sys.modules if m.startswith('tesra'))))"
    assert json.loads(run_python(code)) == ["tesra", "tesra._api", "tesra.data", "tesra.data.operations"]


@pytest.mark.parametrize("name, expected", [
    ("types", "tesra.types"),
    ("Data", structure.Data),
    ("SegmentPart", structure.SegmentPart),
    ("TieData", tag_types.TieData),
])
def test_get_attribute_resolves_names(name, expected):
    value = _api.get_attribute(name)
    if isinstance(expected, str):
        assert value.__name__ == expected
    else:
        assert value is expected
    assert getattr(tesra, name) is value


def test_get_attribute_goes_through_the_module_import(stub_module):
    stub_module("tesra.quick_parse")
    facade = stub_module("tesra.logic", Tesra=None)
    facade.module.Tesra = object()
    facade.module.MatchResult = MatchResult
    assert _api.get_attribute("quick_parse").__name__ == "tesra.quick_parse"
    assert _api.get_attribute("Tesra") is facade.module.Tesra
    assert _api.get_attribute("MatchResult") is tesra.types.MatchResult


def test_unknown_and_bad_names(monkeypatch):
    with pytest.raises(AttributeError) as info:
        _api.get_attribute("tesra")
    assert str(info.value) == "tesra"
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        _api.get_attribute(3)
    monkeypatch.setitem(sys.modules, "tesra.quick_parse", None)  # its import fails
    with pytest.raises(ImportError):
        _api.get_attribute("quick_parse")


def test_public_dir():
    names = _api.public_dir()
    assert names == ["Tesra", "async_", "convert", "database", "export", "parse", "placeholders",
                     "stream", "types", "write"]
    assert names is not _api.public_dir()
    assert dir(tesra) == names
    assert len(_api._LEGACY_TYPES) == 20 and "MatchResult" not in names


def test_types_module_exports():
    import tesra.types as types_module

    present = {
        name
        for name, module in types_module._LATE_NAMES.items()
        if importlib.util.find_spec(module)
    }
    assert list(types_module._LATE_NAMES) == ["StreamingTargetSplit"]
    assert len(types_module.__all__) == 46 + len(present)
    assert types_module.__all__ == sorted(types_module.__all__)
    assert "SegmentPart" not in types_module.__all__
    assert types_module.BaseStructure is structure.BaseStructure
    assert types_module.MatchResult is MatchResult
    with pytest.raises(AttributeError):
        types_module.NoSuchName
    # A star import works whatever parts of the package are present.
    namespace: dict = {}
    exec("from tesra.types import *", namespace)
    assert set(types_module.__all__) <= set(namespace)


def test_types_resolves_late_names_once_their_module_exists(stub_module, monkeypatch):
    import tesra.types as types_module

    monkeypatch.delitem(vars(types_module), "StreamingTargetSplit", raising=False)
    stub = stub_module("tesra.data.targets")
    stub.module.StreamingTargetSplit = sentinel = object()
    try:
        assert types_module.StreamingTargetSplit is sentinel
    finally:
        vars(types_module).pop("StreamingTargetSplit", None)


def test_match_result():
    result = MatchResult("u1", 1, "exact", True, True, False, False)
    assert result.translation is None and result.placeholders_reformed is False
    assert result.can_apply is False and type(result.score) is float
    assert result == MatchResult("u1", 1.0, "exact", True, True, False, False)
    with pytest.raises(TypeError, match="^bool object expected; got int$"):
        MatchResult("u1", 1.0, "exact", 1, True, False, False)


def test_compiled_manifest():
    assert len(EXPECTED_COMPILED_MODULES) == 122
    assert list(EXPECTED_COMPILED_MODULES) == sorted(EXPECTED_COMPILED_MODULES)
    assert len(set(EXPECTED_COMPILED_MODULES)) == 122
    assert {"tesra.compat", "tesra.types.match", "tesra.core.logger"} <= set(EXPECTED_COMPILED_MODULES)
