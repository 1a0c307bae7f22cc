// Whether a catalogue entry's translations keep the placeholders of its
// message as gettext's checks (`msgfmt -c`) require them for the formats
// its flags name: C (and Objective-C), Python's percent and brace formats,
// and the format strings of the other languages gettext checks.
//
// A singular's msgstr and a plural's only form must take exactly the
// arguments of the msgid; each form of a plural with several is checked
// against msgid_plural, exactly where the catalogue's plural rule sends
// many counts to the form, and loosely (it may leave arguments out) where
// it sends few, or where the rule is not known. A message that is not a
// valid format string is not checked; a translation that is not one, of a
// message that is, fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tesra::po {

enum PoCheckedFormat : std::uint32_t {
  kPoFormatC = 1,
  kPoFormatObjC = 2,
  kPoFormatPython = 4,
  kPoFormatPythonBrace = 8,
  kPoFormatJavaScript = 1u << 4,
  kPoFormatQt = 1u << 5,
  kPoFormatQtPlural = 1u << 6,
  kPoFormatKde = 1u << 7,
  kPoFormatJava = 1u << 8,
  kPoFormatJavaPrintf = 1u << 9,
  kPoFormatCSharp = 1u << 10,
  kPoFormatPhp = 1u << 11,
  kPoFormatPerl = 1u << 12,
  kPoFormatPerlBrace = 1u << 13,
  kPoFormatSh = 1u << 14,
  kPoFormatLua = 1u << 15,
  kPoFormatBoost = 1u << 16,
  kPoFormatElisp = 1u << 17,
  kPoFormatLibrep = 1u << 18,
  kPoFormatSmalltalk = 1u << 19,
  kPoFormatTcl = 1u << 20,
  kPoFormatAwk = 1u << 21,
  kPoFormatYcp = 1u << 22,
  kPoFormatObjectPascal = 1u << 23,
  kPoFormatRuby = 1u << 24,
  kPoFormatScheme = 1u << 25,
  kPoFormatLisp = 1u << 26,
  kPoFormatKdeKuit = 1u << 27,
  kPoFormatGccInternal = 1u << 28,
  kPoFormatGfcInternal = 1u << 29,
  kPoFormatLast = kPoFormatGfcInternal,
};

// The formats a "#," flags line names that these checks know, as bits of
// PoCheckedFormat ("possible-" flags included, as gettext checks them too).
std::uint32_t po_checked_formats(std::string_view flags_line);

// The counts an entry's "range: min..max" flag gives, where it has one.
std::optional<std::pair<std::int64_t, std::int64_t>> po_flags_range(std::string_view flags_line);

// Whether `forms` (each plural form's index and text; a singular's msgstr
// as form 0) keep the arguments of `msgid` (of `msgid_plural` for a plural)
// for every format of `formats`. `often`: po_plural_forms_often of the
// catalogue's rule; `taken`, for an entry of a range, how many of its
// counts the rule sends to each form (a form that takes at most one is
// checked loosely), else empty.
bool po_formats_kept(std::uint32_t formats, std::string_view msgid, std::optional<std::string_view> msgid_plural,
                     const std::vector<std::pair<std::int64_t, std::string_view>>& forms,
                     const std::vector<bool>& often, const std::vector<std::uint32_t>& taken = {});

}  // namespace tesra::po
