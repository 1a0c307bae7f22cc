"""Portable per-locale output names."""

from __future__ import annotations

import pytest

from tesra.io.filenames import LocaleFilenameError, locale_output_names


def test_names_in_first_seen_order_with_repeats_dropped():
    names = locale_output_names(["fr", "de-DE", "fr", "e\u0301s"], prefix="app_", suffix=".po")
    assert names == (("fr", "app_fr.po"), ("de-DE", "app_de-DE.po"), ("e\u0301s", "app_\u00e9s.po"))


@pytest.mark.parametrize(
    "locales, prefix, suffix, reason, locale, filename",
    [
        (["", "fr"], "", ".po", "unsafe", "", None),
        (["."], "", ".po", "unsafe", ".", None),
        ([".."], "", ".po", "unsafe", "..", None),
        ([".hidden"], "", ".po", "unsafe", ".hidden", None),
        (["fr."], "", ".po", "unsafe", "fr.", None),
        (["fr "], "", ".po", "unsafe", "fr ", None),
        (["a/b"], "", ".po", "unsafe", "a/b", None),
        (["a\\b"], "", ".po", "unsafe", "a\\b", None),
        (["fr:CA"], "", ".po", "unsafe", "fr:CA", None),
        (["fr\u00a0CA"], "", ".po", "unsafe", "fr\u00a0CA", None),  # Zs
        (["fr\u200b"], "", ".po", "unsafe", "fr\u200b", None),  # Cf
        (["fr\x00"], "", ".po", "unsafe", "fr\x00", None),
        (["fr\ud800"], "", ".po", "unsafe", "fr\ud800", None),
        (["fr"], "\ud800", ".po", "unsafe", "fr", "\ud800fr.po"),
        (["CON"], "", ".po", "reserved", "CON", None),
        (["nul.x"], "", ".po", "reserved", "nul.x", None),
        (["Com\u00b9"], "", ".po", "reserved", "Com\u00b9", None),
        (["lpt9"], "", ".po", "reserved", "lpt9", None),
        (["conin$"], "", ".po", "reserved", "conin$", None),
        (["fr"], "p" * 200, "s" * 56, "too_long", None, "p" * 200 + "s" * 56),
        (["x" * 253], "", ".po", "too_long", "x" * 253, None),  # 256 characters
        (["é" * 126], "", ".po", "too_long", "é" * 126, "é" * 126 + ".po"),  # 255 chars, 255+ bytes
        (["\U0001f600" * 127], "", "", "too_long", "\U0001f600" * 127, "\U0001f600" * 127),
        (["fr", "FR"], "", ".po", "collision", "FR", "FR.po"),
        (["\u00e9s", "\u00c9S"], "", ".po", "collision", "\u00c9S", "\u00c9S.po"),
        (["ß", "SS"], "", ".po", "collision", "SS", "SS.po"),
    ],
)
def test_refusals(locales, prefix, suffix, reason, locale, filename):
    with pytest.raises(LocaleFilenameError) as raised:
        locale_output_names(locales, prefix=prefix, suffix=suffix)
    error = raised.value
    assert isinstance(error, ValueError)
    assert (str(error), error.reason, error.locale, error.filename) == (
        reason,
        reason,
        locale,
        filename,
    )


def test_utf16_and_nfd_lengths_count():
    # 85 Hangul syllables: 255 UTF-8 bytes when composed, more when decomposed.
    with pytest.raises(LocaleFilenameError) as raised:
        locale_output_names(["\uac00" * 85], suffix="")
    assert raised.value.reason == "too_long"
    # 64 astral characters: 256 UTF-8 bytes, though only 128 UTF-16 units.
    with pytest.raises(LocaleFilenameError):
        locale_output_names(["\U0001f600" * 64], suffix="")
    assert locale_output_names(["\U0001f600" * 63], suffix="")


def test_at_most_256_entries_repeats_counted():
    assert len(locale_output_names(["fr"] * 256, suffix=".po")) == 1
    with pytest.raises(LocaleFilenameError) as raised:
        locale_output_names(["fr"] * 257, suffix=".po")
    assert (raised.value.reason, raised.value.locale) == ("too_many", None)


def test_argument_types():
    with pytest.raises(TypeError):
        locale_output_names([1], suffix=".po")
    with pytest.raises(TypeError):
        locale_output_names(["fr"], suffix=None)
