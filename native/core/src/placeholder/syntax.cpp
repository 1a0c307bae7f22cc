// The syntax table, name lookup and the option record.
#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "tesra/message_value.hpp"
#include "tesra/placeholder.hpp"
#include "text.hpp"

namespace tesra::placeholder {
namespace {

struct SyntaxInfo {
  std::string_view name;
  Kind kind;
  std::array<std::string_view, 4> aliases;     // other names accepted in `syntaxes`
  std::array<std::string_view, 2> flag_bases;  // gettext flag bases
};

using K = Kind;
constexpr std::array<SyntaxInfo, kSyntaxCount> kSyntaxes{{
    {"c-printf", K::printf, {"c", "printf", "c-format"}, {"c"}},
    {"objective-c-printf", K::printf, {"objc", "objc-format", "objective-c"}, {"objc"}},
    {"cxx-printf", K::printf, {}, {}},
    {"cxx-std-format", K::brace, {"c++-format", "cxx-format", "std-format", "c++-brace"}, {"c++"}},
    {"python-percent", K::printf, {"python-format"}, {"python"}},
    {"python-brace", K::brace, {"python-brace-format"}, {"python-brace"}},
    {"java-message-format", K::message, {"java-format"}, {"java"}},
    {"java-formatter", K::printf, {"java-printf-format"}, {"java-printf"}},
    {"icu-message-format-1", K::message, {"icu", "icu-message-format"}, {}},
    {"unicode-message-format-2", K::message2, {"mf2", "message-format-2"}, {}},
    {"dotnet-composite", K::brace, {"dotnet", "csharp-format"}, {"csharp"}},
    {"javascript-printf", K::printf, {"javascript-format"}, {"javascript"}},
    {"ecmascript-template", K::ecmascript, {"javascript-template"}, {}},
    {"rust-format", K::brace, {}, {"rust"}},
    {"go-format", K::printf, {}, {"go"}},
    {"ruby-format", K::printf, {}, {"ruby"}},
    {"php-printf", K::printf, {"php-format"}, {"php"}},
    {"shell-printf", K::printf, {"sh-printf-format"}, {"sh-printf"}},
    {"awk-printf", K::printf, {"awk-format"}, {"awk"}},
    {"lua-printf", K::printf, {"lua-format"}, {"lua"}},
    {"object-pascal", K::object_pascal, {"object-pascal-format"}, {"object-pascal"}},
    {"modula2-printf", K::printf, {"modula2-format", "modula-2-format"}, {"modula2", "modula-2"}},
    {"d-format", K::printf, {}, {"d"}},
    {"ocaml-printf", K::printf, {"ocaml-format"}, {"ocaml"}},
    {"qt-arg", K::qt, {"qt-format"}, {"qt"}},
    {"qt-plural", K::qt, {"qt-plural-format"}, {"qt-plural"}},
    {"kde", K::qt, {"kde-format"}, {"kde"}},
    {"kde-kuit", K::qt, {"kuit", "kde-kuit-format"}, {"kde-kuit", "kuit"}},
    {"boost", K::boost, {"boost-format"}, {"boost"}},
    {"tcl-printf", K::printf, {"tcl-format"}, {"tcl"}},
    {"perl-printf", K::printf, {"perl-format"}, {"perl"}},
    {"perl-brace", K::brace, {"perl-brace-format"}, {"perl-brace"}},
    {"scheme", K::tilde, {"scheme-format"}, {"scheme"}},
    {"lisp", K::tilde, {"lisp-format"}, {"lisp"}},
    {"elisp", K::printf, {"elisp-format"}, {"elisp"}},
    {"librep", K::tilde, {"librep-format"}, {"librep"}},
    {"smalltalk", K::qt, {"smalltalk-format"}, {"smalltalk"}},
    {"fluent", K::fluent, {}, {}},
    {"mustache", K::mustache, {}, {}},
    {"handlebars", K::mustache, {}, {}},
    {"shell-parameter", K::shell, {"shell", "sh-format"}, {"sh"}},
    {"swift-interpolation", K::swift, {"swift"}, {}},
    {"gcc-internal", K::compiler, {"gcc-internal-format"}, {"gcc-internal"}},
    {"gfc-internal", K::compiler, {"gfc-internal-format"}, {"gfc-internal"}},
    {"ycp", K::qt, {"ycp-format"}, {"ycp"}},
}};

constexpr std::array<std::string_view, kKindCount> kKindNames{
    "printf", "brace", "message", "message2", "qt", "object-pascal", "boost",
    "tilde", "fluent", "mustache", "ecmascript", "shell", "swift", "compiler"};
constexpr std::array<std::string_view, 5> kRoleNames{"value", "width", "precision", "selector",
                                                     "markup"};
constexpr std::array<std::string_view, 10> kValueTypeNames{
    "any", "string", "integer", "number", "float", "character", "date", "time", "pointer", "count"};

void push_unique(std::vector<SyntaxIndex>& list, SyntaxIndex index) {
  if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = detail::ascii_lower(c);
  return out;
}

constexpr std::size_t longest_syntax_name() {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < kSyntaxCount; ++i) {
    if (kSyntaxes[i].name.size() > longest) longest = kSyntaxes[i].name.size();
    for (std::size_t k = 0; k < kSyntaxes[i].aliases.size(); ++k)
      if (kSyntaxes[i].aliases[k].size() > longest) longest = kSyntaxes[i].aliases[k].size();
  }
  return longest;
}
// A text longer than this (after trimming) names no syntax.
constexpr std::size_t kLongestSyntaxName = longest_syntax_name();

// Every accepted name and alias to its syntax; where a name were listed
// twice, the first syntax in table order would keep it.
const std::unordered_map<std::string_view, SyntaxIndex>& syntax_name_index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, SyntaxIndex> out;
    for (std::size_t i = 0; i < kSyntaxCount; ++i) {
      const auto syntax = static_cast<SyntaxIndex>(i);
      out.try_emplace(kSyntaxes[i].name, syntax);
      for (std::string_view alias : kSyntaxes[i].aliases)
        if (!alias.empty()) out.try_emplace(alias, syntax);
    }
    return out;
  }();
  return index;
}

}  // namespace

std::string_view syntax_name(SyntaxIndex index) noexcept { return kSyntaxes[index].name; }
Kind syntax_kind(SyntaxIndex index) noexcept { return kSyntaxes[index].kind; }
std::string_view kind_name(Kind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view role_name(Role role) noexcept { return kRoleNames[static_cast<std::size_t>(role)]; }
std::string_view value_type_name(ValueType type) noexcept {
  return kValueTypeNames[static_cast<std::size_t>(type)];
}

Result<SyntaxIndex> parse_syntax_name(std::string_view text) {
  auto [a, b] = detail::trim_range(text, 0, text.size());
  const std::size_t size = b - a;
  if (size > 0 && size <= kLongestSyntaxName) {
    // Names are short: fold case and '_' on the stack, no allocation.
    std::array<char, kLongestSyntaxName> folded;
    for (std::size_t k = 0; k < size; ++k) {
      const char c = detail::ascii_lower(text[a + k]);
      folded[k] = c == '_' ? '-' : c;
    }
    const auto& index = syntax_name_index();
    const auto found = index.find(std::string_view(folded.data(), size));
    if (found != index.end()) return found->second;
  }
  return make_error(ErrorKind::unknown_syntax, clip_message_value(text));
}

std::optional<SyntaxIndex> parse_gettext_format_flag(std::string_view text) noexcept {
  if (text.size() >= 7 && text.ends_with("-format")) text.remove_suffix(7);
  for (std::size_t i = 0; i < kSyntaxCount; ++i)
    for (std::string_view base : kSyntaxes[i].flag_bases)
      if (!base.empty() && base == text) return static_cast<SyntaxIndex>(i);
  return std::nullopt;
}

bool Options::is_negated(SyntaxIndex index) const noexcept {
  return std::find(negated.begin(), negated.end(), index) != negated.end();
}

bool Options::is_requested(SyntaxIndex index) const noexcept {
  return std::find(requested.begin(), requested.end(), index) != requested.end() &&
         !is_negated(index);
}

namespace {

// The requested and negated syntaxes that the two lists name.
std::optional<OptionsError> parse_syntax_lists(const std::vector<std::string>& syntaxes,
                                               const std::vector<std::string>& gettext_flags,
                                               Options& options) {
  options.requested.reserve(syntaxes.size());
  for (const std::string& item : syntaxes) {
    auto parsed = parse_syntax_name(item);
    if (!parsed) {
      std::string message = format_error(parsed.error());
      return OptionsError{std::move(parsed).error(), std::move(message)};
    }
    push_unique(options.requested, parsed.value());
  }

  for (const std::string& item : gettext_flags) {
    std::size_t p = 0;
    while (p <= item.size()) {
      std::size_t q = item.find_first_of("\t\n\r ,", p);
      if (q == std::string::npos) q = item.size();
      auto [a, b] = detail::trim_range(item, p, q);
      p = q + 1;
      if (a == b) continue;
      std::string piece = lower_ascii(std::string_view(item).substr(a, b - a));
      std::string_view v(piece);
      if (v.size() >= 3 && v.starts_with("no-")) {
        if (auto index = parse_gettext_format_flag(v.substr(3))) {
          push_unique(options.negated, *index);
          std::erase(options.requested, *index);
        }
        continue;
      }
      if (v.size() >= 9 && v.starts_with("possible-")) {
        v.remove_prefix(9);
      } else if (v.size() >= 5 && v.starts_with("pass-")) {
        v.remove_prefix(5);
      }
      if (auto index = parse_gettext_format_flag(v)) push_unique(options.requested, *index);
    }
  }

  return std::nullopt;
}

// The same, remembering the last lists that parsed on this thread and what
// they gave: callers tend to pass one syntax list call after call, and
// reading the names is most of what such a call costs before the scan.
std::optional<OptionsError> read_syntax_lists(const std::vector<std::string>& syntaxes,
                                              const std::vector<std::string>& gettext_flags,
                                              Options& options) {
  struct Last {
    bool valid = false;
    std::vector<std::string> syntaxes, gettext_flags;
    std::vector<SyntaxIndex> requested, negated;
  };
  thread_local Last last;
  if (last.valid && last.syntaxes == syntaxes && last.gettext_flags == gettext_flags) {
    options.requested = last.requested;
    options.negated = last.negated;
    return std::nullopt;
  }
  if (auto err = parse_syntax_lists(syntaxes, gettext_flags, options)) return err;
  last.valid = false;  // a failed copy below must not leave a stale match
  last.syntaxes = syntaxes;
  last.gettext_flags = gettext_flags;
  last.requested = options.requested;
  last.negated = options.negated;
  last.valid = true;
  return std::nullopt;
}

}  // namespace

Result<Options, OptionsError> parse_placeholder_options(
    const std::vector<std::string>& syntaxes, const std::vector<std::string>& gettext_flags,
    bool auto_detect, std::optional<std::uint64_t> max_input_bytes,
    std::optional<std::uint64_t> max_occurrences, std::optional<std::uint64_t> max_placeholder_bytes,
    std::optional<std::uint64_t> max_nesting) {
  Options options;
  if (!syntaxes.empty() || !gettext_flags.empty()) {
    if (auto err = read_syntax_lists(syntaxes, gettext_flags, options)) return *std::move(err);
  }

  options.auto_detect = auto_detect && options.requested.empty();

  const std::pair<const char*, std::optional<std::uint64_t>> limits[] = {
      {"max_input_bytes", max_input_bytes},
      {"max_occurrences", max_occurrences},
      {"max_placeholder_bytes", max_placeholder_bytes},
      {"max_nesting", max_nesting}};
  std::uint64_t* fields[] = {&options.max_input_bytes, &options.max_occurrences,
                             &options.max_placeholder_bytes, &options.max_nesting};
  for (std::size_t k = 0; k < 4; ++k) {
    if (!limits[k].second) continue;
    if (*limits[k].second == 0)
      return OptionsError{std::nullopt, std::string(limits[k].first) + " must be greater than zero"};
    *fields[k] = *limits[k].second;
  }
  return options;
}

}  // namespace tesra::placeholder
