"""tesra: translation data in one document model.

The package root is cheap to import: its public names (the ``Tesra`` class
and the public modules) and the legacy names are resolved on first access.
"""

from tesra._api import get_attribute as _get_attribute
from tesra._api import public_dir as _public_dir
from tesra.data.operations import provide as _provide_operations

# The document model sits below the modules that do the work of its own
# methods; the root, which every import of the package runs first, names
# them for it (each loads on first use).
_provide_operations(
    projection="tesra.data.dict_projection",
    targets="tesra.data.targets",
    proxies="tesra.data.proxies",
)


def __getattr__(name: str):
    return _get_attribute(name)


def __dir__() -> list[str]:
    return _public_dir()
