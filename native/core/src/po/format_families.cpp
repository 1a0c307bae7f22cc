// The format strings of the languages gettext checks besides C and Python:
// printf's kin (each with its own conversions, flags and numbering), the
// numbered "%1" of Qt, KDE, YaST and Smalltalk, the braces of C#, Java and
// Perl, the shell's variables and Lisp's tildes; read as gettext reads
// them, so that an entry is refused exactly where `msgfmt -c` refuses it.
#include <algorithm>
#include <string>

#include "format_args.hpp"
#include "tesra/po_format_check.hpp"

namespace tesra::po {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool has(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Puts `type` at argument `number` (from 1); false where the number already
// holds another type.
bool put(std::vector<ArgType>& positional, std::size_t number, ArgType type) {
  if (positional.size() < number) positional.resize(number);
  ArgType& slot = positional[number - 1];
  if (!slot.empty() && slot != type) return false;
  slot = std::move(type);
  return true;
}

bool put_named(std::vector<std::pair<std::string, ArgType>>& named, std::string name, ArgType type) {
  for (const auto& [known, known_type] : named) {
    if (known == name) return known_type == type;
  }
  named.emplace_back(std::move(name), std::move(type));
  return true;
}

std::optional<Args> finish(Args args) {
  std::sort(args.named.begin(), args.named.end());
  return args;
}

// A printf of another language: its conversions and the type class each
// gives its argument (two strings of one length), the ones that take no
// argument, its flags and size letters, and what it allows of numbered
// arguments ("N$"), of widths taken from an argument ("*"), of
// precisions, of numbers it leaves unused (`holes`) and of numbered and
// unnumbered directives in one string (`mixed`: kSeparate counts the
// unnumbered ones on their own, kAfter from the number before them).
struct PrintfSpec {
  std::string_view conversions;
  std::string_view classes;
  std::string_view no_argument;
  std::string_view flags;
  std::string_view sizes;
  bool numbered;
  bool star;
  bool precision;
  bool holes;
  int mixed;
  bool sized;  // the size letters and the vector flag make another type
  // What follows an argument's number ("N$"; Object Pascal's "N:" counts from 0).
  char number_mark = '$';
  std::size_t first_number = 1;
};

constexpr int kApart = 0, kSeparate = 1, kAfter = 2;

std::optional<Args> printf_args(const PrintfSpec& spec, std::string_view s) {
  Args args;
  bool any_numbered = false, any_unnumbered = false;
  std::size_t next = 0;  // the last unnumbered argument
  const auto number_at = [&](std::size_t& i) -> std::size_t {
    std::size_t j = i, n = 0;
    while (j < s.size() && is_digit(s[j]) && n < 100000) n = n * 10 + static_cast<std::size_t>(s[j++] - '0');
    if (!spec.numbered || j == i || j >= s.size() || s[j] != spec.number_mark || n < spec.first_number) return 0;
    i = j + 1;
    return n + 1 - spec.first_number;
  };
  const auto take = [&](std::size_t number, ArgType type) {
    if (number != 0) {
      any_numbered = true;
      if (spec.mixed == kAfter) next = number;
      return put(args.positional, number, std::move(type));
    }
    any_unnumbered = true;
    return put(args.positional, ++next, std::move(type));
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%') continue;
    const std::size_t number = number_at(i);
    std::string modifiers;  // the vector flag and size letters, which make another type
    while (i < s.size() && has(spec.flags, s[i])) {
      if (s[i] == 'v') modifiers += 'v';
      // A quote flag takes the padding character after it.
      if (s[i] == '\'' && spec.flags.find('\'') != std::string_view::npos) ++i;
      ++i;
    }
    const auto width = [&]() -> bool {
      if (i < s.size() && s[i] == '*') {
        if (!spec.star) return false;
        ++i;
        const std::size_t at = number_at(i);
        if ((at != 0) != (number != 0)) return false;
        const std::size_t d = spec.conversions.find('d');
        return take(at, d == std::string_view::npos ? std::string("int") : std::string(1, spec.classes[d]));
      }
      while (i < s.size() && is_digit(s[i])) ++i;
      return true;
    };
    if (!width()) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      if (!spec.precision) return std::nullopt;
      ++i;
      if (!width()) return std::nullopt;
    }
    while (i < s.size() && has(spec.sizes, s[i])) modifiers += s[i++];
    if (i >= s.size()) return std::nullopt;
    const char conversion = s[i++];
    if (conversion == '%' || has(spec.no_argument, conversion)) continue;
    const std::size_t at = spec.conversions.find(conversion);
    if (at == std::string_view::npos) return std::nullopt;
    if (!take(number, std::string(1, spec.classes[at]) + (spec.sized ? modifiers : std::string()))) {
      return std::nullopt;
    }
  }
  if (any_numbered && any_unnumbered && spec.mixed == kApart) return std::nullopt;
  if (!spec.holes) {
    for (const ArgType& type : args.positional) {
      if (type.empty()) return std::nullopt;
    }
  }
  return args;
}

// Each language's printf, its conversions' classes as gettext tells them
// apart.
constexpr PrintfSpec kJavaScript{"sdoxXbcfj", "siiiiicfj", "", "-+ 0", "", true, false, true, true, kApart, false};
constexpr PrintfSpec kAwk{"sdiuoxXcfeEgG", "siiuuuucfffff", "", "-+ #0", "", true, true, true, true, kApart, false};
constexpr PrintfSpec kLua{"sdiuoxXcfeEgGaAq", "siiiiiicfffffffq", "", "0", "", false, false, true, true, kApart, false};
constexpr PrintfSpec kPhp{"sduoxXbcfe", "siiiiiicff", "", "-0' ", "l", true, false, true, true, kSeparate, false};
constexpr PrintfSpec kPerl{"sdiuoxXbcfFeEgGOUpnD", "siiuuuuucffffffUUpnD", "", "-+ #0v", "hlqLV", true, true, true, true, kSeparate, true};
constexpr PrintfSpec kTcl{"sdiuoxXcfeEgG", "siiuuuucfffff", "", "-+ #0", "hl", true, true, true, true, kApart, false};
constexpr PrintfSpec kElisp{"sSdioxXcfeEgG", "sSiiiiicfffff", "", "-+ #0", "", true, true, true, true, kAfter, false};
constexpr PrintfSpec kLibrep{"sSdoxXc", "sSiiiic", "", "-+ 0", "", true, false, true, true, kAfter, false};
constexpr PrintfSpec kJavaPrintf{"sbBShHdoxXcCfeEgGaA", "ssssssiiiiccfffffff", "n", "-+ #0,(", "", true, false,
                                 true, true, kSeparate, false};
constexpr PrintfSpec kBoost{"sSdiuoxXcCfeEgGp", "ssiiiiiiccfffffp", "n", "-+ #0", "hl", true, true, true, true, kApart, false};

constexpr PrintfSpec kObjectPascal{"sSdDuUxXfFeEgGnNmMp", "ssiiiiiiffffffffffp", "", "-", "", true, true, true,
                                   true, kSeparate, false, ':', 0};

static_assert(kObjectPascal.conversions.size() == kObjectPascal.classes.size() && kJavaScript.conversions.size() == kJavaScript.classes.size() &&
              kAwk.conversions.size() == kAwk.classes.size() && kLua.conversions.size() == kLua.classes.size() &&
              kPhp.conversions.size() == kPhp.classes.size() && kPerl.conversions.size() == kPerl.classes.size() &&
              kTcl.conversions.size() == kTcl.classes.size() && kElisp.conversions.size() == kElisp.classes.size() &&
              kLibrep.conversions.size() == kLibrep.classes.size() &&
              kJavaPrintf.conversions.size() == kJavaPrintf.classes.size() &&
              kBoost.conversions.size() == kBoost.classes.size());

// Qt's and KDE's "%N" (Qt's also "%LN"): the numbers a string uses; any
// other percent sign is text. `lowest`: the lowest number a directive has.
std::optional<Args> percent_number_args(std::string_view s, std::size_t lowest, bool localized) {
  Args args;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%') continue;
    std::size_t j = i;
    if (localized && j < s.size() && s[j] == 'L') ++j;
    std::size_t n = 0, digits = 0;
    while (j < s.size() && digits < 2 && is_digit(s[j])) n = n * 10 + static_cast<std::size_t>(s[j++] - '0'), ++digits;
    if (digits == 0 || n < lowest) continue;  // text
    if (j - i > digits || digits == 2) args.simple = false;
    i = j;
    put(args.positional, n + 1 - lowest, "*");
  }
  return args;
}

// YaST's and Smalltalk's "%1" to "%9"; "%%" is a percent sign, any other
// percent sign makes no format string.
std::optional<Args> digit_args(std::string_view s) {
  Args args;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%') continue;
    if (i < s.size() && s[i] == '%') {
      ++i;
      continue;
    }
    if (i >= s.size() || s[i] < '1' || s[i] > '9') return std::nullopt;
    put(args.positional, static_cast<std::size_t>(s[i++] - '0'), "*");
  }
  return args;
}

// Qt's plural "%n" (or "%Ln"): whether a string has it.
std::optional<Args> qt_plural_args(std::string_view s) {
  Args args;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::size_t j = i + 1;
    if (s[j] == 'L') ++j;
    if (j < s.size() && s[j] == 'n') {
      put(args.positional, 1, "n");
      i = j;
    }
  }
  return args;
}

// C#'s "{0}", "{0,width:format}": the numbers used; "{{" and "}}" are braces.
std::optional<Args> csharp_args(std::string_view s) {
  Args args;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      if (i + 1 < s.size() && s[i + 1] == '{') {
        ++i;
        continue;
      }
      std::size_t j = i + 1, n = 0;
      if (j >= s.size() || !is_digit(s[j])) return std::nullopt;
      while (j < s.size() && is_digit(s[j]) && n < 100000) n = n * 10 + static_cast<std::size_t>(s[j++] - '0');
      if (j < s.size() && s[j] == ',') {
        ++j;
        if (j < s.size() && s[j] == '-') ++j;
        if (j >= s.size() || !is_digit(s[j])) return std::nullopt;
        while (j < s.size() && is_digit(s[j])) ++j;
      }
      if (j < s.size() && s[j] == ':') {
        while (j < s.size() && s[j] != '}') ++j;
      }
      if (j >= s.size() || s[j] != '}') return std::nullopt;
      put(args.positional, n + 1, "*");
      i = j;
    } else if (s[i] == '}') {
      if (i + 1 >= s.size() || s[i + 1] != '}') return std::nullopt;
      ++i;
    }
  }
  // The check counts arguments up to the highest one used.
  for (ArgType& type : args.positional) type = "*";
  return args;
}

// Java's MessageFormat: "{0}", "{0,number}", "{0,choice,...}"; text in
// single quotes is literal, "''" a quote.
std::optional<Args> java_args(std::string_view s) {
  Args args;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      const std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;
      continue;
    }
    if (s[i] == '}') return std::nullopt;
    if (s[i] != '{') continue;
    std::size_t j = i + 1, n = 0;
    if (j >= s.size() || !is_digit(s[j])) return std::nullopt;
    while (j < s.size() && is_digit(s[j]) && n < 100000) n = n * 10 + static_cast<std::size_t>(s[j++] - '0');
    std::string type;
    if (j < s.size() && s[j] == ',') {
      const std::size_t start = ++j;
      while (j < s.size() && s[j] != ',' && s[j] != '}') ++j;
      type = std::string(s.substr(start, j - start));
      // A choice formats a number, a time a date.
      if (type == "choice") type = "number";
      else if (type == "time") type = "date";
      else if (type != "number" && type != "date") return std::nullopt;
      // The element's style, braces nested in it (a choice's messages).
      int depth = 0;
      for (; j < s.size(); ++j) {
        if (s[j] == '{') ++depth;
        else if (s[j] == '}' && depth-- == 0) break;
      }
    }
    if (j >= s.size() || s[j] != '}') return std::nullopt;
    // An element of no type takes the type another element of its number gives it.
    if (args.positional.size() <= n) args.positional.resize(n + 1);
    ArgType& slot = args.positional[n];
    if (slot.empty() || slot == "*") {
      slot = type.empty() ? "*" : type;
    } else if (!type.empty() && slot != type) {
      return std::nullopt;
    }
    i = j;
  }
  return args;
}

// Perl's brace format: "{name}" of an identifier; other braces are text.
std::optional<Args> perl_brace_args(std::string_view s) {
  Args args;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '{') continue;
    std::size_t j = i + 1;
    if (j >= s.size() || !(is_alpha(s[j]) || s[j] == '_')) continue;
    while (j < s.size() && (is_alpha(s[j]) || is_digit(s[j]) || s[j] == '_')) ++j;
    if (j >= s.size() || s[j] != '}') continue;
    put_named(args.named, std::string(s.substr(i + 1, j - i - 1)), "*");
    i = j;
  }
  return finish(std::move(args));
}

// The shell's "$name" and "${name}"; a dollar sign before anything else
// makes no format string.
std::optional<Args> sh_args(std::string_view s) {
  Args args;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$') continue;
    std::size_t j = i + 1;
    const bool braced = j < s.size() && s[j] == '{';
    if (braced) ++j;
    const std::size_t start = j;
    if (j >= s.size() || !(is_alpha(s[j]) || s[j] == '_')) return std::nullopt;
    while (j < s.size() && (is_alpha(s[j]) || is_digit(s[j]) || s[j] == '_')) ++j;
    const std::string name(s.substr(start, j - start));
    if (braced) {
      if (j >= s.size() || s[j] != '}') return std::nullopt;
      ++j;
    }
    put_named(args.named, name, "*");
    i = j - 1;
  }
  return finish(std::move(args));
}

std::optional<Args> args_of_other(std::uint32_t format, std::string_view s) {
  switch (format) {
    case kPoFormatJavaScript: return printf_args(kJavaScript, s);
    case kPoFormatAwk: return printf_args(kAwk, s);
    case kPoFormatLua: return printf_args(kLua, s);
    case kPoFormatPhp: return printf_args(kPhp, s);
    case kPoFormatPerl: return printf_args(kPerl, s);
    case kPoFormatTcl: return printf_args(kTcl, s);
    case kPoFormatElisp: return printf_args(kElisp, s);
    case kPoFormatLibrep: return printf_args(kLibrep, s);
    case kPoFormatJavaPrintf: return printf_args(kJavaPrintf, s);
    case kPoFormatBoost: return printf_args(kBoost, s);
    case kPoFormatObjectPascal: return printf_args(kObjectPascal, s);
    case kPoFormatQt: return percent_number_args(s, 0, true);
    case kPoFormatKde: return percent_number_args(s, 1, false);
    case kPoFormatYcp: return digit_args(s);
    case kPoFormatSmalltalk: return digit_args(s);
    case kPoFormatQtPlural: return qt_plural_args(s);
    case kPoFormatCSharp: return csharp_args(s);
    case kPoFormatJava: return java_args(s);
    case kPoFormatPerlBrace: return perl_brace_args(s);
    case kPoFormatSh: return sh_args(s);
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<Args> other_format_args(std::uint32_t format, std::string_view s) {
  std::optional<Args> args = args_of_other(format, s);
  if (args && format == kPoFormatKde) {
    // A KDE string may skip one argument number below its highest, no more.
    const auto unused = std::count(args->positional.begin(), args->positional.end(), ArgType());
    if (unused > 1) return std::nullopt;
  }
  return args;
}

bool other_format_fits(std::uint32_t format, const Args& message, const Args& translation, bool exact) {
  // Every form of Lua's and Qt's takes all its arguments.
  if (format == kPoFormatLua || format == kPoFormatQt) exact = true;
  // A Qt message without the "L" flag and numbers of two digits takes a translation without them.
  if (format == kPoFormatQt && message.simple && !translation.simple) return false;
  if (format == kPoFormatPerlBrace) {
    // A Perl brace translation may name more than its message, and a loosely
    // checked form anything.
    return !exact || std::includes(translation.named.begin(), translation.named.end(), message.named.begin(),
                                   message.named.end());
  }
  if (format == kPoFormatCSharp) {
    // C# counts the arguments up to the highest number used.
    return exact ? message.positional.size() == translation.positional.size()
                 : translation.positional.size() <= message.positional.size();
  }
  const std::size_t count = std::max(message.positional.size(), translation.positional.size());
  for (std::size_t k = 0; k < count; ++k) {
    const ArgType& m = k < message.positional.size() ? message.positional[k] : ArgType();
    const ArgType& t = k < translation.positional.size() ? translation.positional[k] : ArgType();
    if (t.empty()) {
      if (exact && !m.empty()) return false;
    } else if (m != t && !(!exact && !m.empty() && format == kPoFormatJavaScript && (m == "j" || t == "j"))) {
      // A loosely checked JavaScript form takes an object for any argument.
      return false;
    }
  }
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

}  // namespace tesra::po
