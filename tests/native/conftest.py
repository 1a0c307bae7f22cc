import importlib
import types

import pytest


@pytest.fixture
def model():
    """The document-model classes, and the two modules the native bridge
    looks them up in (tests patch the modules to swap a class)."""
    structure = importlib.import_module("tesra.data.structure")
    tag_types = importlib.import_module("tesra.data.tag_types")
    return types.SimpleNamespace(
        **{k: v for k, v in vars(structure).items() if isinstance(v, type)},
        TieData=tag_types.TieData,
        TieType=tag_types.TieType,
        structure=structure,
        tag_types=tag_types,
    )
