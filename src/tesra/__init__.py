"""tesra: translation data in one document model.

The package root is cheap to import: its public names (the ``Tesra`` class
and the public modules) and the legacy names are resolved on first access.
"""

from tesra._api import get_attribute as _get_attribute
from tesra._api import public_dir as _public_dir


def __getattr__(name: str):
    return _get_attribute(name)


def __dir__() -> list[str]:
    return _public_dir()
