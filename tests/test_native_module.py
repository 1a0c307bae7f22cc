import pytest


def test_backend_version():
    from tesra import _tesra_native

    assert _tesra_native.backend_version() == "0.5.3"
    with pytest.raises(TypeError):
        _tesra_native.backend_version(1)
