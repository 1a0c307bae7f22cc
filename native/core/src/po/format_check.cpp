// The arguments a format string takes, read as gettext's checks read them,
// and the comparison those checks make between a message and its
// translation (see tesra/po_format_check.hpp).
#include "tesra/po_format_check.hpp"

#include <algorithm>
#include <string>

#include "format_args.hpp"
#include "tesra/po.hpp"

namespace tesra::po {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An argument's type, for C: a base kind with its size and sign; for
// Python: the conversion's kind.

// C and Objective-C: printf directives with glibc's extensions.
std::optional<Args> c_args(std::string_view s, bool objc) {
  std::vector<std::pair<unsigned, ArgType>> numbered;
  std::vector<ArgType> unnumbered;
  // Reads "N$" at i, the argument number; 0 where there is none.
  const auto number_at = [&](std::size_t& i, bool& bad) -> unsigned {
    std::size_t j = i;
    unsigned long n = 0;
    while (j < s.size() && is_digit(s[j])) {
      n = n * 10 + static_cast<unsigned>(s[j] - '0');
      if (n > 0xFFFFFF) n = 0xFFFFFF;
      ++j;
    }
    if (j == i || j >= s.size() || s[j] != '$') return 0;
    if (n == 0) bad = true;
    i = j + 1;
    return static_cast<unsigned>(n);
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%') continue;
    bool bad = false;
    const unsigned number = number_at(i, bad);
    if (bad) return std::nullopt;
    const auto add = [&](unsigned at, ArgType type) {
      if (at != 0) {
        numbered.emplace_back(at, std::move(type));
      } else {
        unnumbered.push_back(std::move(type));
      }
    };
    // Flags, then a width and a precision, either of them an argument.
    while (i < s.size() && std::string_view("'-+ #0I").find(s[i]) != std::string_view::npos) ++i;
    const auto star_or_digits = [&]() -> bool {
      if (i < s.size() && s[i] == '*') {
        ++i;
        const unsigned at = number_at(i, bad);
        if (bad || (at == 0) != (number == 0)) return false;
        add(at, "int");
      } else {
        while (i < s.size() && is_digit(s[i])) ++i;
      }
      return true;
    };
    if (!star_or_digits()) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!star_or_digits()) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '<') {
      // An <inttypes.h> macro: PRI, the conversion, the width.
      const std::size_t close = s.find('>', i);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view macro = s.substr(i + 1, close - i - 1);
      if (!macro.starts_with("PRI") || macro.size() < 5 ||
          std::string_view("diouxX").find(macro[3]) == std::string_view::npos) {
        return std::nullopt;
      }
      const std::string_view width = macro.substr(4);
      const bool known = width == "8" || width == "16" || width == "32" || width == "64" || width == "MAX" ||
                         width == "PTR" || width == "LEAST8" || width == "LEAST16" || width == "LEAST32" ||
                         width == "LEAST64" || width == "FAST8" || width == "FAST16" || width == "FAST32" ||
                         width == "FAST64";
      if (!known) return std::nullopt;
      add(number, std::string(macro[3] == 'd' || macro[3] == 'i' ? "int" : "uint") + ":" + std::string(width));
      i = close + 1;
      continue;
    }
    // Size: h, hh; l, ll (L, q); j; z (Z); t.
    std::string size;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == 'h') {
        size = size == "h" || size == "hh" ? "hh" : "h";
      } else if (c == 'l') {
        size = size == "l" || size == "ll" ? "ll" : "l";
      } else if (c == 'L' || c == 'q') {
        size = "ll";
      } else if (c == 'j' || c == 't') {
        size = std::string(1, c);
      } else if (c == 'z' || c == 'Z') {
        size = "z";
      } else {
        break;
      }
    }
    if (i >= s.size()) return std::nullopt;
    const char conversion = s[i++];
    const bool wide = size == "l" || size == "ll";
    switch (conversion) {
      case '%':
      case 'm':
        break;  // takes no argument
      case 'c': add(number, wide ? "wchar" : "char"); break;
      case 'C': add(number, "wchar"); break;
      case 's': add(number, wide ? "wstring" : "string"); break;
      case 'S': add(number, "wstring"); break;
      case 'd':
      case 'i': add(number, "int" + size); break;
      case 'o':
      case 'u':
      case 'x':
      case 'X': add(number, "uint" + size); break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': add(number, size == "ll" ? "ldouble" : "double"); break;
      case 'p': add(number, "pointer"); break;
      case 'n': add(number, "count" + size); break;
      case '@':
        if (!objc) return std::nullopt;
        add(number, "object");
        break;
      default: return std::nullopt;
    }
  }
  Args args;
  if (!numbered.empty()) {
    if (!unnumbered.empty()) return std::nullopt;
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < numbered.size(); ++k) {
      if (k > 0 && numbered[k].first == numbered[k - 1].first) {
        if (numbered[k].second != numbered[k - 1].second) return std::nullopt;
        continue;
      }
      // Every argument up to the highest one must be used.
      if (numbered[k].first != args.positional.size() + 1) return std::nullopt;
      args.positional.push_back(numbered[k].second);
    }
  } else {
    args.positional = std::move(unnumbered);
  }
  return args;
}

// Python's percent format: "%(name)s" mapping keys or unnamed arguments.
std::optional<Args> python_args(std::string_view s) {
  Args args;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%') continue;
    std::optional<std::string> name;
    if (i < s.size() && s[i] == '(') {
      const std::size_t start = ++i;
      int depth = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == '(') {
          ++depth;
        } else if (s[i] == ')') {
          if (depth == 0) break;
          --depth;
        }
      }
      if (i >= s.size()) return std::nullopt;
      name = std::string(s.substr(start, i - start));
      ++i;
    }
    while (i < s.size() && std::string_view("-+ #0").find(s[i]) != std::string_view::npos) ++i;
    const auto star_or_digits = [&]() -> bool {
      if (i < s.size() && s[i] == '*') {
        ++i;
        if (name) return false;  // a width from an argument has no name to take
        args.positional.emplace_back("int");
      } else {
        while (i < s.size() && is_digit(s[i])) ++i;
      }
      return true;
    };
    if (!star_or_digits()) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!star_or_digits()) return std::nullopt;
    }
    if (i < s.size() && (s[i] == 'h' || s[i] == 'l' || s[i] == 'L')) ++i;
    if (i >= s.size()) return std::nullopt;
    std::string_view type;
    switch (s[i++]) {
      case '%': type = "none"; break;
      case 'c': type = "char"; break;
      case 's':
      case 'r':
      case 'a': type = "any"; break;
      case 'i':
      case 'd':
      case 'u':
      case 'o':
      case 'x':
      case 'X': type = "int"; break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': type = "float"; break;
      default: return std::nullopt;
    }
    if (name) {
      args.named.emplace_back(std::move(*name), std::string(type));
    } else if (type != "none") {
      args.positional.emplace_back(type);
    }
  }
  if (!args.named.empty() && !args.positional.empty()) return std::nullopt;
  std::stable_sort(args.named.begin(), args.named.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, ArgType>> merged;
  for (auto& arg : args.named) {
    if (!merged.empty() && merged.back().first == arg.first) {
      if (merged.back().second != arg.second) return std::nullopt;  // one key, two types
      continue;
    }
    merged.push_back(std::move(arg));
  }
  args.named = std::move(merged);
  return args;
}

// Python's brace format: each top-level field by its whole text (name,
// attributes, items and format spec) between its braces.
std::optional<Args> brace_args(std::string_view s) {
  Args args;
  const auto name_at = [&](std::size_t& i) {
    if (i < s.size() && (is_alpha(s[i]) || s[i] == '_')) {
      while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '_')) ++i;
      return true;
    }
    return false;
  };
  const auto number_at = [&](std::size_t& i) {
    if (i < s.size() && is_digit(s[i])) {
      while (i < s.size() && is_digit(s[i])) ++i;
      return true;
    }
    return false;
  };
  // A field whose "{" is at i; false where it is not a valid one.
  const auto field = [&](auto& self, std::size_t& i, bool top) -> bool {
    ++i;
    if (i < s.size() && s[i] == '{') {
      ++i;  // "{{" is a brace
      return true;
    }
    const std::size_t start = i;
    if (!name_at(i) && !number_at(i)) return false;
    for (;;) {
      if (i < s.size() && s[i] == '.') {
        ++i;
        if (!name_at(i)) return false;
      } else if (i < s.size() && s[i] == '[') {
        ++i;
        if (!name_at(i) && !number_at(i)) return false;
        if (i >= s.size() || s[i] != ']') return false;
        ++i;
      } else {
        break;
      }
    }
    if (i < s.size() && s[i] == ':') {
      if (!top) return false;
      ++i;
      if (i < s.size() && s[i] == '{') {
        if (!self(self, i, false)) return false;
      } else {
        // [[fill]align][sign][#][0][width][.precision][type]
        const auto align = [](char c) { return c == '<' || c == '>' || c == '=' || c == '^'; };
        if (i + 1 < s.size() && align(s[i + 1])) {
          i += 2;
        } else if (i < s.size() && align(s[i])) {
          ++i;
        }
        if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) ++i;
        if (i < s.size() && s[i] == '#') ++i;
        if (i < s.size() && s[i] == '0') ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i < s.size() && s[i] == '.') {
          ++i;
          while (i < s.size() && is_digit(s[i])) ++i;
        }
        if (i < s.size() && std::string_view("bcdoxXneEfFgG%").find(s[i]) != std::string_view::npos) ++i;
      }
    }
    if (i >= s.size() || s[i] != '}') return false;
    if (top) args.named.emplace_back(std::string(s.substr(start, i - start)), "");
    ++i;
    return true;
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '{') {
      ++i;
      continue;
    }
    if (!field(field, i, true)) return std::nullopt;
  }
  std::sort(args.named.begin(), args.named.end());
  args.named.erase(std::unique(args.named.begin(), args.named.end()), args.named.end());
  return args;
}

std::optional<Args> args_of(std::uint32_t format, std::string_view s) {
  switch (format) {
    case kPoFormatC: return c_args(s, false);
    case kPoFormatObjC: return c_args(s, true);
    case kPoFormatPython: return python_args(s);
    case kPoFormatPythonBrace: return brace_args(s);
    default: return other_format_args(format, s);
  }
}

// Whether a translation's arguments fit its message's: `exact` asks for
// the same arguments, else the translation may leave some out.
bool fits(std::uint32_t format, const Args& message, const Args& translation, bool exact) {
  // Ruby's arguments are a list or a hash, as Python's are.
  const bool python_like = format == kPoFormatPython || format == kPoFormatRuby;
  if (format > kPoFormatPythonBrace && !python_like) return other_format_fits(format, message, translation, exact);
  // A brace field is checked only where the form must take exactly the
  // message's: a loosely checked form may name any field.
  if (format == kPoFormatPythonBrace && !exact) return true;
  if (python_like) {
    // A mapping on one side and a tuple on the other never fit.
    if ((!message.named.empty() && !translation.positional.empty()) ||
        (!message.positional.empty() && !translation.named.empty())) {
      return false;
    }
  }
  if (!named_fit(message, translation, exact)) return false;
  // Positional: a tuple takes exactly its count; C's arguments may be left
  // off the end where the form is checked loosely.
  const std::size_t m = message.positional.size(), t = translation.positional.size();
  if ((exact || python_like) ? m != t : m < t) return false;
  for (std::size_t k = 0; k < t; ++k) {
    if (message.positional[k] != translation.positional[k]) return false;
  }
  return true;
}

// The bit of a flag naming another language's format; 0 for none.
std::uint32_t other_format_bit(std::string_view flag) {
  static constexpr std::pair<std::string_view, std::uint32_t> kFlags[] = {
      {"javascript-format", kPoFormatJavaScript}, {"qt-format", kPoFormatQt},
      {"qt-plural-format", kPoFormatQtPlural},    {"kde-format", kPoFormatKde},
      {"java-format", kPoFormatJava},             {"java-printf-format", kPoFormatJavaPrintf},
      {"csharp-format", kPoFormatCSharp},         {"php-format", kPoFormatPhp},
      {"perl-format", kPoFormatPerl},             {"perl-brace-format", kPoFormatPerlBrace},
      {"sh-format", kPoFormatSh},                 {"lua-format", kPoFormatLua},
      {"boost-format", kPoFormatBoost},           {"elisp-format", kPoFormatElisp},
      {"librep-format", kPoFormatLibrep},         {"smalltalk-format", kPoFormatSmalltalk},
      {"tcl-format", kPoFormatTcl},               {"awk-format", kPoFormatAwk},
      {"ycp-format", kPoFormatYcp},               {"object-pascal-format", kPoFormatObjectPascal},
      {"ruby-format", kPoFormatRuby},             {"scheme-format", kPoFormatScheme},
      {"lisp-format", kPoFormatLisp},             {"kde-kuit-format", kPoFormatKdeKuit},
      {"gcc-internal-format", kPoFormatGccInternal}, {"gfc-internal-format", kPoFormatGfcInternal},
  };
  if (!flag.ends_with("-format")) return 0;
  for (const auto& [name, bit] : kFlags) {
    if (flag == name) return bit;
  }
  return 0;
}

}  // namespace

bool named_fit(const Args& message, const Args& translation, bool exact) {
  std::size_t i = 0;
  for (const auto& [name, type] : translation.named) {
    while (i < message.named.size() && message.named[i].first < name) {
      if (exact) return false;
      ++i;
    }
    if (i == message.named.size() || message.named[i].first != name || message.named[i].second != type) return false;
    ++i;
  }
  return !exact || i == message.named.size();
}

std::uint32_t po_checked_formats(std::string_view flags_line) {
  std::uint32_t formats = 0;
  if (!flags_line.starts_with("#,")) return 0;
  flags_line.remove_prefix(2);
  while (!flags_line.empty()) {
    const std::size_t comma = flags_line.find(',');
    std::string_view flag = po_trim(flags_line.substr(0, comma));
    flags_line = comma == std::string_view::npos ? std::string_view() : flags_line.substr(comma + 1);
    if (flag.starts_with("possible-")) flag.remove_prefix(9);
    if (flag == "c-format") formats |= kPoFormatC;
    else if (flag == "objc-format") formats |= kPoFormatObjC;
    else if (flag == "python-format") formats |= kPoFormatPython;
    else if (flag == "python-brace-format") formats |= kPoFormatPythonBrace;
    else if (const auto other = other_format_bit(flag)) formats |= other;
  }
  return formats;
}

std::optional<std::pair<std::int64_t, std::int64_t>> po_flags_range(std::string_view flags_line) {
  if (!flags_line.starts_with("#,")) return std::nullopt;
  flags_line.remove_prefix(2);
  while (!flags_line.empty()) {
    const std::size_t comma = flags_line.find(',');
    std::string_view flag = po_trim(flags_line.substr(0, comma));
    flags_line = comma == std::string_view::npos ? std::string_view() : flags_line.substr(comma + 1);
    if (!flag.starts_with("range:")) continue;
    flag = po_trim(flag.substr(6));
    const auto number = [&](std::int64_t& out) {
      std::size_t i = 0;
      out = 0;
      while (i < flag.size() && is_digit(flag[i]) && out < (std::int64_t{1} << 40)) out = out * 10 + (flag[i++] - '0');
      flag.remove_prefix(i);
      return i > 0;
    };
    std::int64_t min = 0, max = 0;
    if (!number(min) || !flag.starts_with("..")) return std::nullopt;
    flag.remove_prefix(2);
    if (!number(max) || !flag.empty() || min > max) return std::nullopt;
    return std::make_pair(min, max);
  }
  return std::nullopt;
}

bool po_formats_kept(std::uint32_t formats, std::string_view msgid, std::optional<std::string_view> msgid_plural,
                     const std::vector<std::pair<std::int64_t, std::string_view>>& forms,
                     const std::vector<bool>& often, const std::vector<std::uint32_t>& taken) {
  // An entry whose first form is empty is untranslated: not checked.
  if (forms.empty() || forms.front().second.empty()) return true;
  for (std::uint32_t format = 1; format != 0 && format <= kPoFormatLast; format <<= 1) {
    if ((formats & format) == 0) continue;
    const std::optional<Args> message = args_of(format, msgid_plural ? *msgid_plural : msgid);
    if (!message) continue;  // a message that is no format string is not checked
    const bool several = forms.size() > 1;
    for (const auto& [index, text] : forms) {
      const std::optional<Args> translation = args_of(format, text);
      if (!translation) return false;
      // Exact for a singular, a plural of one form, and a form many counts take.
      const auto at = static_cast<std::size_t>(index);
      const bool exact = !msgid_plural || !several ||
                         (index >= 0 && at < often.size() && often[at] && !(at < taken.size() && taken[at] <= 1));
      if (!fits(format, *message, *translation, exact)) return false;
    }
  }
  return true;
}

}  // namespace tesra::po
