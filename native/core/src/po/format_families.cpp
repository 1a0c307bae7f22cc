// The format strings of the languages gettext checks besides C and Python:
// printf's kin (each with its own conversions, flags and numbering, Ruby's
// and the compilers' diagnostics among them), the numbered "%1" of Qt, KDE
// (also inside its XML markup), YaST and Smalltalk, the braces of C#, Java
// and Perl, the shell's variables and the tildes of Lisp and Scheme; read
// as gettext reads them, so that an entry is refused exactly where
// `msgfmt -c` refuses it.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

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

constexpr PrintfSpec kObjectPascal{"sSdDuUxXfFeEgGnNmMp", "ssiiiiiiffffffffffp", "", "-", "", true, true, true,
                                   true, kSeparate, false, ':', 0};

static_assert(kObjectPascal.conversions.size() == kObjectPascal.classes.size() && kJavaScript.conversions.size() == kJavaScript.classes.size() &&
              kAwk.conversions.size() == kAwk.classes.size() && kLua.conversions.size() == kLua.classes.size() &&
              kPhp.conversions.size() == kPhp.classes.size() && kPerl.conversions.size() == kPerl.classes.size() &&
              kTcl.conversions.size() == kTcl.classes.size() && kElisp.conversions.size() == kElisp.classes.size() &&
              kLibrep.conversions.size() == kLibrep.classes.size() &&
              kJavaPrintf.conversions.size() == kJavaPrintf.classes.size());

// Boost's format: printf's directives, "%N%" (argument N, of any type),
// and "%|spec|", printf's directive between bars with its conversion left
// out where it may take any type. Flags may hold size letters; "%t" and
// "%TX" (X a byte) take no argument, nor does "%n". Numbers may go unused,
// and an argument used twice takes the type of its typed use. The
// arguments are keyed by number (an argument number can be as large as
// the string is long, so no list of every number up to it is kept).
std::optional<Args> boost_args(std::string_view s) {
  std::vector<std::pair<std::uint32_t, char>> used;  // 's' is any type
  bool any_numbered = false, any_unnumbered = false;
  std::uint32_t next = 0;
  // Digits at i and what follows them: an argument's number where the mark
  // follows, else i is left where it was. The number wraps at 2^32 and 0
  // (written or wrapped to) is no number: `bad`.
  const auto number_at = [&](std::size_t& i, char mark, bool& bad) -> std::uint32_t {
    std::size_t j = i;
    std::uint32_t n = 0;
    while (j < s.size() && is_digit(s[j])) n = n * 10 + static_cast<std::uint32_t>(s[j++] - '0');
    if (j == i || j >= s.size() || s[j] != mark) return 0;
    bad = n == 0;
    i = j + 1;
    return n;
  };
  const auto take = [&](std::uint32_t number, char type) {
    (number != 0 ? any_numbered : any_unnumbered) = true;
    used.emplace_back(number != 0 ? number : ++next, type);
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%') continue;
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '%') {
      ++i;
      continue;
    }
    const bool bars = s[i] == '|';
    if (bars) ++i;
    bool bad = false;
    std::uint32_t number = 0;
    if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
      if (!bars) {
        number = number_at(i, '%', bad);
        if (bad) return std::nullopt;
        if (number != 0) {
          take(number, 's');
          continue;
        }
      }
      number = number_at(i, '$', bad);
      if (bad) return std::nullopt;
    }
    while (i < s.size() && has("#0- +'_=hl", s[i])) ++i;
    // A width or a precision: digits, or "*" or "*N$" taking an integer.
    const auto size_part = [&]() -> bool {
      if (i < s.size() && s[i] == '*') {
        ++i;
        const std::uint32_t at = number_at(i, '$', bad);
        if (bad) return false;
        take(at, 'i');
        return true;
      }
      while (i < s.size() && is_digit(s[i])) ++i;
      return true;
    };
    if (!size_part()) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!size_part()) return std::nullopt;
    }
    while (i < s.size() && has("hlL", s[i])) ++i;
    if (i >= s.size()) return std::nullopt;
    const char conversion = s[i++];
    if (bars && conversion == '|') {
      take(number, 's');
      continue;
    }
    char type = 0;  // 0: takes no argument
    if (has("sS", conversion)) {
      type = 's';
    } else if (has("cC", conversion)) {
      type = 'c';
    } else if (has("diouxX", conversion)) {
      type = 'i';
    } else if (has("eEfgG", conversion)) {
      type = 'f';
    } else if (conversion == 'p') {
      type = 'p';
    } else if (conversion == 'T') {
      if (i++ >= s.size()) return std::nullopt;  // the fill character
    } else if (conversion != 't' && conversion != 'n') {
      return std::nullopt;
    }
    if (bars && (i >= s.size() || s[i++] != '|')) return std::nullopt;
    if (type != 0) take(number, type);
  }
  if (any_numbered && any_unnumbered) return std::nullopt;
  // Each number once, of the type its uses agree on; keyed by the number
  // in ten digits, so that the keys sort as the numbers do.
  std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Args args;
  for (std::size_t k = 0; k < used.size(); ++k) {
    auto [number, type] = used[k];
    for (; k + 1 < used.size() && used[k + 1].first == number; ++k) {
      const char other = used[k + 1].second;
      if (type == 's') type = other;
      else if (other != 's' && other != type) return std::nullopt;
    }
    std::string key(10, '0');
    for (std::size_t at = key.size(); number != 0; number /= 10) key[--at] = static_cast<char>('0' + number % 10);
    args.named.emplace_back(std::move(key), std::string(1, type));
  }
  return args;
}

// Qt's "%N" and "%LN", N of one or two digits: the numbers a string uses;
// any other percent sign is text.
std::optional<Args> qt_args(std::string_view s) {
  Args args;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%') continue;
    std::size_t j = i;
    if (j < s.size() && s[j] == 'L') ++j;
    std::size_t n = 0, digits = 0;
    while (j < s.size() && digits < 2 && is_digit(s[j])) n = n * 10 + static_cast<std::size_t>(s[j++] - '0'), ++digits;
    if (digits == 0) continue;  // text
    if (j - i > digits || digits == 2) args.simple = false;
    i = j;
    put(args.positional, n + 1, "*");
  }
  return args;
}

// KDE's "%N", N a number of any length that does not start with a zero:
// the numbers a string uses; any other percent sign is text. A string may
// skip one number below its highest, no more.
std::optional<Args> kde_args(std::string_view s) {
  Args args;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%' || i >= s.size() || s[i] < '1' || s[i] > '9') continue;
    std::size_t n = 0;
    // A number beyond the string's length skips more than one below it.
    while (i < s.size() && is_digit(s[i])) n = std::min(n * 10 + static_cast<std::size_t>(s[i++] - '0'), s.size() + 1);
    if (n > s.size()) return std::nullopt;
    put(args.positional, n, "*");
  }
  if (std::count(args.positional.begin(), args.positional.end(), ArgType()) > 1) return std::nullopt;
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

// Ruby's format: "%s" and "%1$s" take a list, "%<name>s" and "%{name}" a
// hash (the latter a string); flags, a width and a precision come in
// printf's order, a number or a name anywhere among the flags and the width.
std::optional<Args> ruby_args(std::string_view s) {
  Args args;
  bool any_numbered = false, any_unnumbered = false;
  std::size_t next = 0;
  const auto take = [&](std::size_t number, ArgType type) {
    if (number != 0) {
      any_numbered = true;
      return put(args.positional, number, std::move(type));
    }
    any_unnumbered = true;
    return put(args.positional, ++next, std::move(type));
  };
  // "N$" at i: the number, 0 where there is none; nullopt for "0$".
  const auto number_at = [&](std::size_t& i) -> std::optional<std::size_t> {
    std::size_t j = i, n = 0;
    while (j < s.size() && is_digit(s[j]) && n < 100000) n = n * 10 + static_cast<std::size_t>(s[j++] - '0');
    if (j == i || j >= s.size() || s[j] != '$') return 0;
    if (n == 0) return std::nullopt;
    i = j + 1;
    return n;
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%') continue;
    if (i < s.size() && s[i] == '%') {
      ++i;
      continue;
    }
    std::size_t number = 0;
    std::optional<std::string> name;
    bool width = false, precision = false, done = false;
    while (!done) {
      if (i >= s.size()) return std::nullopt;
      const char c = s[i];
      if (has("-+ 0#", c)) {
        if (width || precision) return std::nullopt;
        ++i;
      } else if (is_digit(c)) {
        const auto at = number_at(i);
        if (!at) return std::nullopt;
        if (*at != 0) {
          if (number != 0 || name) return std::nullopt;
          number = *at;
          continue;
        }
        if (width || precision) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) ++i;
        width = true;
      } else if (c == '<' || c == '{') {
        if (number != 0 || name) return std::nullopt;
        const std::size_t close = s.find(c == '<' ? '>' : '}', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        name = std::string(s.substr(i + 1, close - i - 1));
        i = close + 1;
        if (c == '{') {
          if (!put_named(args.named, std::move(*name), "s")) return std::nullopt;
          done = true;
        }
      } else if (c == '*' || c == '.') {
        if (precision || (c == '*' && width)) return std::nullopt;
        ++i;
        if (c == '.') {
          precision = true;
          if (i >= s.size() || s[i] != '*') {
            while (i < s.size() && is_digit(s[i])) ++i;
            continue;
          }
          ++i;
        } else {
          width = true;
        }
        // A width or precision from an argument, an integer.
        const auto at = number_at(i);
        if (!at || !take(*at, "i")) return std::nullopt;
      } else {
        // The conversion, by the class of value it formats.
        static constexpr std::string_view kConversions = "aAeEfgGbBdiouxXcps";
        static constexpr std::string_view kClasses = "fffffffiiiiiiiicps";
        const std::size_t at = kConversions.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        ++i;
        const ArgType type(1, kClasses[at]);
        if (name ? !put_named(args.named, std::move(*name), type) : !take(number, type)) return std::nullopt;
        done = true;
      }
    }
  }
  if ((any_numbered && any_unnumbered) || (!args.named.empty() && (any_numbered || any_unnumbered))) {
    return std::nullopt;
  }
  // Only the numbers' order counts: a number left unused takes no argument.
  std::erase(args.positional, ArgType());
  return finish(std::move(args));
}

// GCC's diagnostics: printf's integers, strings and characters with the
// compiler's own conversions (a declaration, a type, a location), the flags
// "q", "+" and "#", sizes "l", "ll" and "w", a string's precision, and
// "%m", which takes no argument but must be used on both sides alike.
std::optional<Args> gcc_internal_args(std::string_view s) {
  Args args;
  bool any_numbered = false, any_unnumbered = false;
  std::size_t next = 0;
  const auto number_at = [&](std::size_t& i) -> std::size_t {
    std::size_t j = i, n = 0;
    while (j < s.size() && is_digit(s[j]) && n < 100000) n = n * 10 + static_cast<std::size_t>(s[j++] - '0');
    if (j == i || j >= s.size() || s[j] != '$' || n == 0) return 0;
    i = j + 1;
    return n;
  };
  const auto take = [&](std::size_t number, ArgType type) {
    (number != 0 ? any_numbered : any_unnumbered) = true;
    return put(args.positional, number != 0 ? number : ++next, std::move(type));
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%') continue;
    if (i >= s.size()) return std::nullopt;
    if (has("%<>'", s[i])) {
      ++i;
      continue;
    }
    if (s[i] == 'm') {
      ++i;
      put_named(args.named, "%m", "");
      continue;
    }
    const std::size_t number = number_at(i);
    std::string flags, size;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (has("q+#", c)) {
        if (has(flags, c)) return std::nullopt;
        flags += c;
      } else if (c == 'l' || c == 'w') {
        if (size == "ll" || size == "w" || (c == 'w' && !size.empty())) return std::nullopt;
        size += c;
      } else {
        break;
      }
    }
    bool precision = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      precision = true;
      if (i < s.size() && s[i] == '*') {
        ++i;
        const std::size_t at = number_at(i);
        if ((at != 0) != (number != 0) || (at != 0 && at + 1 != number) || !take(at, "i")) return std::nullopt;
      } else {
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) ++i;
      }
    }
    if (i >= s.size()) return std::nullopt;
    const char c = s[i++];
    if (precision && c != 's') return std::nullopt;
    ArgType type;
    if (c == 'd' || c == 'i') type = "i" + size;
    else if (c == 'o' || c == 'u' || c == 'x') type = "u" + size;
    else if (c == 'J') type = "D";  // a declaration too
    else if (has("cpsACDEFHKLOPQTV", c)) type = std::string(1, c);
    else return std::nullopt;
    if (!take(number, std::move(type))) return std::nullopt;
  }
  if (any_numbered && any_unnumbered) return std::nullopt;
  return finish(std::move(args));
}

// GNU Fortran's diagnostics: "%c", "%d", "%i", "%s", "%u", "%L" (a
// location), "l" before an integer; "%C" takes no argument but must be
// used on both sides alike. Unnumbered directives count on from the last
// number, and no number below the highest may go unused.
std::optional<Args> gfc_internal_args(std::string_view s) {
  Args args;
  std::size_t next = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '%') continue;
    std::size_t j = i, n = 0, number = 0;
    while (j < s.size() && is_digit(s[j]) && n < 100000) n = n * 10 + static_cast<std::size_t>(s[j++] - '0');
    if (j > i && j < s.size() && s[j] == '$' && n != 0) {
      i = j + 1;
      number = n;
    }
    if (i >= s.size()) return std::nullopt;
    const bool long_size = s[i] == 'l';
    if (long_size) ++i;
    if (i >= s.size()) return std::nullopt;
    const char c = s[i++];
    if (!long_size && c == '%') continue;
    next = number != 0 ? number : next + 1;
    if (!long_size && c == 'C') {
      // The current place takes a number of its own, and no argument.
      put_named(args.named, "%C", "");
      if (!put(args.positional, next, "C")) return std::nullopt;
      continue;
    }
    if (!has(long_size ? "diu" : "cdisuL", c)) return std::nullopt;
    const ArgType type = std::string(long_size ? "l" : "") + (c == 'i' ? 'd' : c);
    if (!put(args.positional, next, type)) return std::nullopt;
  }
  for (ArgType& type : args.positional) {
    if (type.empty()) return std::nullopt;
    if (type == "C") type.clear();
  }
  return finish(std::move(args));
}

// Whether a string is well-formed XML markup inside an element of its own,
// as KDE's semantic markup must be; an ampersand is always text.
bool kuit_markup_well_formed(std::string_view s) {
  const auto name_start = [](char c) {
    return is_alpha(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
  };
  const auto name_char = [&](char c) { return name_start(c) || is_digit(c) || c == '-' || c == '.'; };
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const auto name_at = [&](std::size_t& i) -> std::string_view {
    const std::size_t start = i;
    if (i >= s.size() || !name_start(s[i])) return {};
    while (i < s.size() && name_char(s[i])) ++i;
    return s.substr(start, i - start);
  };
  std::vector<std::string_view> open;
  for (std::size_t i = 0; i < s.size();) {
    const std::string_view rest = s.substr(i);
    if (static_cast<unsigned char>(s[i]) < 0x20 && !space(s[i])) return false;
    if (rest.starts_with("]]>")) return false;
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (rest.starts_with("<!--")) {
      const std::size_t dashes = s.find("--", i + 4);
      if (dashes == std::string_view::npos || dashes + 2 >= s.size() || s[dashes + 2] != '>') return false;
      i = dashes + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t close = s.find("]]>", i + 9);
      if (close == std::string_view::npos) return false;
      i = close + 3;
    } else if (rest.starts_with("<?")) {
      i += 2;
      const std::string_view target = name_at(i);
      if (target.empty() || (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
                             (target[2] | 0x20) == 'l')) {
        return false;
      }
      const std::size_t close = s.find("?>", i);
      if (close == std::string_view::npos || (close != i && !space(s[i]))) return false;
      i = close + 2;
    } else if (rest.starts_with("</")) {
      i += 2;
      const std::string_view name = name_at(i);
      while (i < s.size() && space(s[i])) ++i;
      if (name.empty() || i >= s.size() || s[i] != '>' || open.empty() || open.back() != name) return false;
      open.pop_back();
      ++i;
    } else {
      ++i;
      const std::string_view name = name_at(i);
      if (name.empty()) return false;
      std::vector<std::string_view> attributes;
      for (;;) {
        const std::size_t before = i;
        while (i < s.size() && space(s[i])) ++i;
        if (i >= s.size()) return false;
        if (s[i] == '>' || s.substr(i, 2) == "/>") {
          if (s[i] == '>') open.push_back(name);
          i += s[i] == '>' ? 1 : 2;
          break;
        }
        const std::string_view attribute = name_at(i);
        if (i == before || attribute.empty()) return false;
        if (std::find(attributes.begin(), attributes.end(), attribute) != attributes.end()) return false;
        attributes.push_back(attribute);
        while (i < s.size() && space(s[i])) ++i;
        if (i >= s.size() || s[i] != '=') return false;
        ++i;
        while (i < s.size() && space(s[i])) ++i;
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return false;
        const std::size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos || s.substr(i, close - i).find('<') != std::string_view::npos) {
          return false;
        }
        i = close + 1;
      }
    }
  }
  return open.empty();
}

// Lisp's and Scheme's "~" directives. A string of directives that each
// take one argument in turn (or none) gives their types in order; one that
// moves among its arguments, nests directives or takes a parameter from an
// argument is `shaped`: only the same directives take the same arguments.
struct TildeDirective {
  char letter;
  char type;                // the class of its argument; 0: none; '*': any
  std::string_view params;  // the kind of each parameter: 'i' a number, 'c' a character
};

constexpr TildeDirective kLispDirectives[] = {
    {'a', 'o', "iiic"}, {'s', 'o', "iiic"}, {'w', 'o', ""},      {'p', 'o', ""},    {'c', 'c', ""},
    {'d', 'i', "icci"}, {'b', 'i', "icci"}, {'o', 'i', "icci"},  {'x', 'i', "icci"}, {'r', 'i', "iicci"},
    {'f', 'r', "iiicc"}, {'e', 'r', "iiiiccc"}, {'g', 'r', "iiiiccc"}, {'$', 'r', "iiic"}, {'%', 0, "i"},
    {'&', 0, "i"},      {'|', 0, "i"},      {'~', 0, "i"},       {'t', 0, "ii"},     {'i', 0, "i"},
    {'_', 0, ""},       {'*', '*', "i"},
};
constexpr TildeDirective kSchemeDirectives[] = {
    {'a', 'o', "iiic"}, {'s', 'o', "iiic"}, {'y', 'o', ""},      {'p', 'o', ""},    {'c', 'c', "i"},
    {'d', 'i', "icci"}, {'b', 'i', "icci"}, {'o', 'i', "icci"},  {'x', 'i', "icci"}, {'r', 'i', "iicci"},
    {'f', 'r', "iiicc"}, {'e', 'r', "iiiiccc"}, {'g', 'r', "iiiiccc"}, {'$', 'r', "iiic"}, {'i', 'z', "iiicc"},
    {'%', 0, "i"},      {'&', 0, "i"},      {'|', 0, "i"},       {'~', 0, "i"},      {'t', 0, "iic"},
    {'_', 0, "i"},      {'/', 0, "i"},      {'q', 0, ""},        {'!', 0, ""},       {'*', '*', "i"},
};

std::optional<Args> tilde_args(std::string_view s, bool lisp) {
  Args args;
  std::string nesting;  // the brackets open
  std::vector<ArgType> types;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i++] != '~') continue;
    const std::size_t start = i;
    // Parameters: a number, a quoted character, "#", "V" (from an argument), or nothing.
    std::string kinds;
    bool from_argument = false;
    for (;;) {
      if (i < s.size() && (s[i] == '+' || s[i] == '-' || is_digit(s[i]))) {
        if (!is_digit(s[i])) ++i;
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) ++i;
        kinds += 'i';
      } else if (i < s.size() && s[i] == '\'') {
        if (i + 1 >= s.size()) return std::nullopt;
        i += 2;
        kinds += 'c';
      } else if (i < s.size() && s[i] == '#') {
        ++i;
        kinds += '#';
      } else if (i < s.size() && (s[i] == 'v' || s[i] == 'V')) {
        ++i;
        kinds += 'v';
        from_argument = true;
      } else {
        kinds += '-';
      }
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    if (kinds == "-") kinds.clear();
    bool colon = false, modified = false;
    for (; i < s.size() && (s[i] == ':' || s[i] == '@'); ++i) {
      modified = true;
      colon = colon || s[i] == ':';
    }
    if (i >= s.size()) return std::nullopt;
    const char letter = static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]);
    ++i;
    const auto closes = [&](char open) {
      if (nesting.empty() || nesting.back() != open) return false;
      nesting.pop_back();
      return true;
    };
    args.shape += '~';
    args.shape.append(s.substr(start, i - 1 - start));
    args.shape += letter;
    bool moves = true;  // moves among the arguments or nests: compared by shape
    switch (letter) {
      case '(':
      case '[':
      case '{': nesting += letter; break;
      case '<':
        if (!lisp) return std::nullopt;
        nesting += letter;
        break;
      case ')': if (!closes('(')) return std::nullopt; break;
      case ']': if (!closes('[')) return std::nullopt; break;
      case '}': if (!closes('{')) return std::nullopt; break;
      case '>': if (!lisp || !closes('<')) return std::nullopt; break;
      case ';':
        if (nesting.empty() || (nesting.back() != '[' && nesting.back() != '<')) return std::nullopt;
        break;
      case '^':
      case '?': break;
      case 'k': if (lisp) return std::nullopt; break;
      case '!': moves = lisp; break;
      case '/':
        if (lisp) {
          // A function's name up to the next slash.
          const std::size_t close = s.find('/', i);
          if (close == std::string_view::npos) return std::nullopt;
          args.shape.append(s.substr(i, close + 1 - i));
          i = close + 1;
        } else {
          moves = false;
        }
        break;
      case '\n': moves = !kinds.empty(); break;
      default: moves = false;
    }
    if (moves || letter == '\n') {
      args.shaped = args.shaped || moves;
      continue;
    }
    const TildeDirective* directive = nullptr;
    for (const TildeDirective& known : lisp ? std::span<const TildeDirective>(kLispDirectives)
                                            : std::span<const TildeDirective>(kSchemeDirectives)) {
      if (known.letter == letter) directive = &known;
    }
    if (directive == nullptr) return std::nullopt;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const char kind = kinds[k];
      if (kind == '-' || kind == 'v') continue;
      const char wanted = k < directive->params.size() ? directive->params[k] : 0;
      if (kind == '#' ? wanted != 'i' : kind != wanted) return std::nullopt;
    }
    // "~:P" takes the argument before again; "~*" with a count, backwards or
    // to a place moves.
    if (from_argument || (letter == 'p' && colon) ||
        (letter == '*' && (!kinds.empty() || modified))) {
      args.shaped = true;
      continue;
    }
    // Scheme's "~c" with a parameter writes that character: no argument.
    const bool given = kinds.find_first_not_of('-') != std::string::npos;
    if (directive->type != 0 && !(!lisp && letter == 'c' && given)) types.emplace_back(1, directive->type);
  }
  if (!nesting.empty()) return std::nullopt;
  // A skipped argument at the end is no argument; elsewhere it is any object.
  while (!types.empty() && types.back() == "*") types.pop_back();
  std::replace(types.begin(), types.end(), ArgType("*"), ArgType("o"));
  args.positional = std::move(types);
  return args;
}

}  // namespace

std::optional<Args> other_format_args(std::uint32_t format, std::string_view s) {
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
    case kPoFormatBoost: return boost_args(s);
    case kPoFormatObjectPascal: return printf_args(kObjectPascal, s);
    case kPoFormatQt: return qt_args(s);
    case kPoFormatKde: return kde_args(s);
    case kPoFormatYcp: return digit_args(s);
    case kPoFormatSmalltalk: return digit_args(s);
    case kPoFormatQtPlural: return qt_plural_args(s);
    case kPoFormatCSharp: return csharp_args(s);
    case kPoFormatJava: return java_args(s);
    case kPoFormatPerlBrace: return perl_brace_args(s);
    case kPoFormatSh: return sh_args(s);
    case kPoFormatRuby: return ruby_args(s);
    case kPoFormatScheme: return tilde_args(s, false);
    case kPoFormatLisp: return tilde_args(s, true);
    case kPoFormatKdeKuit:
      if (!kuit_markup_well_formed(s)) return std::nullopt;
      return kde_args(s);
    case kPoFormatGccInternal: return gcc_internal_args(s);
    case kPoFormatGfcInternal: return gfc_internal_args(s);
    default: return std::nullopt;
  }
}

bool other_format_fits(std::uint32_t format, const Args& message, const Args& translation, bool exact) {
  // Every form of Lua's and Qt's takes all its arguments.
  if (format == kPoFormatLua || format == kPoFormatQt) exact = true;
  if (format == kPoFormatLisp || format == kPoFormatScheme) {
    // A loosely checked form of a message of no arguments takes any; else
    // directives that move among the arguments are compared as written.
    if (!exact && !message.shaped && message.positional.empty()) return true;
    if (message.shaped || translation.shaped) return message.shape == translation.shape;
    if (exact) return message.positional == translation.positional;
    // A loosely checked form takes at least the message's arguments, each
    // of its type or, for an object, of any.
    const auto& m = message.positional;
    const auto& t = translation.positional;
    if (t.size() < m.size()) return false;
    for (std::size_t k = 0; k < m.size(); ++k) {
      if (m[k] != t[k] && m[k] != "o") return false;
    }
    return true;
  }
  // GCC's "%m" and GNU Fortran's "%C" are used on both sides or on neither, in every form.
  if ((format == kPoFormatGccInternal || format == kPoFormatGfcInternal) && message.named != translation.named) {
    return false;
  }
  // A Qt message without the "L" flag and numbers of two digits takes a translation without them.
  if (format == kPoFormatQt && message.simple && !translation.simple) return false;
  if (format == kPoFormatPerlBrace) {
    // A Perl brace translation may name more than its message, and a loosely
    // checked form anything.
    return !exact || std::includes(translation.named.begin(), translation.named.end(), message.named.begin(),
                                   message.named.end());
  }
  if ((format == kPoFormatKde || format == kPoFormatKdeKuit) && !exact) {
    // A loosely checked KDE form may leave out one of its message's arguments, no more.
    std::size_t left_out = 0;
    for (std::size_t k = 0; k < message.positional.size(); ++k) {
      left_out += !message.positional[k].empty() &&
                  (k >= translation.positional.size() || translation.positional[k].empty());
    }
    if (left_out > 1) return false;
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
  return named_fit(message, translation, exact);
}

}  // namespace tesra::po
