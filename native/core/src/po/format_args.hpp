// The arguments a format string takes, as gettext's format checks read
// them: shared between the checks of C and Python and those of the other
// languages gettext knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesra::po {

// An argument's type; equal types are the same argument.
using ArgType = std::string;

// The arguments of a format string: by position (index = argument number
// - 1; an empty type marks a number the string does not use), or by name,
// sorted and unique. nullopt where the string is not a valid format string.
struct Args {
  std::vector<ArgType> positional;
  std::vector<std::pair<std::string, ArgType>> named;
  // Qt: the string has no "L" flag nor a number of two digits.
  bool simple = true;
  // Lisp and Scheme: the string's directives, each as written; `shaped`
  // where one of them moves among the arguments or nests others, so that
  // only a translation of the same directives takes the same arguments.
  std::string shape;
  bool shaped = false;
};

// The arguments of a format of the languages besides C and Python (one bit
// of PoCheckedFormat); nullopt where the string is not one of the format.
std::optional<Args> other_format_args(std::uint32_t format, std::string_view s);

// Whether a translation's arguments fit its message's under such a format:
// `exact` asks for the same arguments, else the translation may leave some
// out.
bool other_format_fits(std::uint32_t format, const Args& message, const Args& translation, bool exact);

// Whether a translation's named arguments are among its message's, each of
// the same type (all of them when `exact`).
bool named_fit(const Args& message, const Args& translation, bool exact);

}  // namespace tesra::po
