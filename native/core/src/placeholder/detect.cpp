// Detection: one left-to-right pass over a text, trying the scanners of the
// active syntaxes at each trigger byte in a fixed order.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "scanners.hpp"
#include "tesra/placeholder.hpp"
#include "text.hpp"

namespace tesra::placeholder {
namespace {

using detail::ScanResult;

enum class Scanner : std::uint8_t {
  printf, numbered, boost, object_pascal, compiler, tilde, brace, message_format,
  message_format_2, fluent, mustache, dollar_brace, dollar_brace_shell, shell_name, swift,
};

struct Attempt {
  Scanner scanner;
  SyntaxIndex syntax;
  bool automatic;
};

// Attempts for one trigger, in order. 48 covers every syntax plus the
// automatic ones.
struct AttemptList {
  std::array<Attempt, 48> items;
  std::size_t size = 0;
  void add(Scanner scanner, SyntaxIndex syntax, bool automatic = false) {
    items[size++] = Attempt{scanner, syntax, automatic};
  }
  bool empty() const { return size == 0; }
};

bool is_printf_family(SyntaxIndex s) {
  switch (s) {
    case syntax::c_printf: case syntax::objective_c_printf: case syntax::cxx_printf:
    case syntax::python_percent: case syntax::java_formatter: case syntax::javascript_printf:
    case syntax::go_format: case syntax::ruby_format: case syntax::php_printf:
    case syntax::shell_printf: case syntax::awk_printf: case syntax::lua_printf:
    case syntax::modula2_printf: case syntax::d_format: case syntax::ocaml_printf:
    case syntax::tcl_printf: case syntax::perl_printf: case syntax::elisp:
      return true;
    default:
      return false;
  }
}

// Which scanners run at which trigger, derived once per detection from the
// options.
struct Plan {
  AttemptList single_brace, mustache, dollar, percent, tilde;
  bool swift = false;
  bool mustache_in_play = false;
  bool automatic = false;
  std::array<bool, 256> trigger{};

  explicit Plan(const Options& o) {
    automatic = o.auto_detect;
    // The lists are read as bit sets: a plan is built for every detection
    // with named syntaxes, and the scans below ask them dozens of times.
    static_assert(kSyntaxCount <= 64);
    std::uint64_t requested_bits = 0, negated_bits = 0;
    for (SyntaxIndex s : o.requested)
      if (s < kSyntaxCount) requested_bits |= std::uint64_t{1} << s;
    for (SyntaxIndex s : o.negated)
      if (s < kSyntaxCount) negated_bits |= std::uint64_t{1} << s;
    auto negated = [&](SyntaxIndex s) {
      return s < kSyntaxCount && ((negated_bits >> s) & 1) != 0;
    };
    auto requested = [&](SyntaxIndex s) {
      return s < kSyntaxCount && ((requested_bits >> s) & 1) != 0 && !negated(s);
    };
    auto requested_in_order = [&](auto&& pred, auto&& add) {
      for (SyntaxIndex s : o.requested)
        if (pred(s) && !negated(s)) add(s);
    };
    auto is = [](std::initializer_list<SyntaxIndex> set) {
      return [set](SyntaxIndex s) {
        for (SyntaxIndex x : set)
          if (x == s) return true;
        return false;
      };
    };
    auto auto_on = [&](SyntaxIndex s) { return automatic && !negated(s); };

    // Single '{'.
    if (requested(syntax::unicode_message_format_2))
      single_brace.add(Scanner::message_format_2, syntax::unicode_message_format_2);
    if (requested(syntax::fluent)) single_brace.add(Scanner::fluent, syntax::fluent);
    if (auto_on(syntax::fluent)) single_brace.add(Scanner::fluent, syntax::fluent, true);
    requested_in_order(is({syntax::java_message_format, syntax::icu_message_format_1}),
                       [&](SyntaxIndex s) { single_brace.add(Scanner::message_format, s); });
    requested_in_order(is({syntax::cxx_std_format, syntax::python_brace, syntax::dotnet_composite,
                           syntax::rust_format, syntax::perl_brace}),
                       [&](SyntaxIndex s) { single_brace.add(Scanner::brace, s); });
    if (auto_on(syntax::python_brace))
      single_brace.add(Scanner::brace, syntax::python_brace, true);

    // "{{".
    requested_in_order(is({syntax::mustache, syntax::handlebars}),
                       [&](SyntaxIndex s) { mustache.add(Scanner::mustache, s); });
    if (auto_on(syntax::mustache)) mustache.add(Scanner::mustache, syntax::mustache, true);
    mustache_in_play = !mustache.empty();

    // '$'.
    if (requested(syntax::ecmascript_template))
      dollar.add(Scanner::dollar_brace, syntax::ecmascript_template);
    if (auto_on(syntax::ecmascript_template))
      dollar.add(Scanner::dollar_brace, syntax::ecmascript_template, true);
    if (requested(syntax::shell_parameter))
      dollar.add(Scanner::dollar_brace_shell, syntax::shell_parameter);

    // '%'.
    requested_in_order(is_printf_family, [&](SyntaxIndex s) { percent.add(Scanner::printf, s); });
    if (auto_on(syntax::c_printf)) percent.add(Scanner::printf, syntax::c_printf, true);
    if (requested(syntax::object_pascal))
      percent.add(Scanner::object_pascal, syntax::object_pascal);
    requested_in_order(is({syntax::gcc_internal, syntax::gfc_internal}),
                       [&](SyntaxIndex s) { percent.add(Scanner::compiler, s); });
    if (requested(syntax::boost)) percent.add(Scanner::boost, syntax::boost);
    requested_in_order(is({syntax::qt_arg, syntax::qt_plural, syntax::kde, syntax::kde_kuit,
                           syntax::smalltalk, syntax::ycp}),
                       [&](SyntaxIndex s) { percent.add(Scanner::numbered, s); });
    if (auto_on(syntax::qt_arg)) percent.add(Scanner::numbered, syntax::qt_arg, true);

    // '~'.
    requested_in_order(is({syntax::scheme, syntax::lisp, syntax::librep}),
                       [&](SyntaxIndex s) { tilde.add(Scanner::tilde, s); });

    swift = requested(syntax::swift_interpolation);

    // A byte that starts no attempt behaves like any other byte, escapes
    // included: skipping "%%" or "~~" only matters where '%' or '~' can
    // start a placeholder. Every trigger is one of kPlaceholderStartBytes.
    trigger['{'] = !single_brace.empty() || !mustache.empty();
    trigger['$'] = !dollar.empty();
    trigger['%'] = !percent.empty();
    trigger['~'] = !tilde.empty();
    trigger['\\'] = swift;
  }
};

// Whether the last white-space separated piece before a position holds "://".
// Kept across the walk so that a long run without white space is read once.
class AddressGuard {
 public:
  explicit AddressGuard(std::string_view text) : text_(text) {}

  bool inside_address(std::size_t i) {
    // Only the stretch since the last call can hold a new white space; look
    // for the last one backwards, decoding only lead bytes of the few
    // non-ASCII white space characters.
    std::size_t search_from = upto_ >= 2 ? upto_ - 2 : 0;
    for (std::size_t p = i; p > upto_;) {
      --p;
      const auto b = static_cast<unsigned char>(text_[p]);
      bool space = false;
      std::size_t len = 1;
      if (b < 0x80) {
        space = b == ' ' || (b >= 0x09 && b <= 0x0D);
      } else if (b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3) {
        space = detail::is_space(detail::decode_utf8(text_, p, &len));
      }
      if (space) {
        piece_start_ = p + len;
        has_scheme_ = false;
        break;
      }
    }
    if (search_from < piece_start_) search_from = piece_start_;
    if (!has_scheme_ && i > search_from) {
      std::size_t hit = text_.substr(search_from, i - search_from).find("://");
      has_scheme_ = hit != std::string_view::npos;
    }
    upto_ = i;
    return has_scheme_;
  }

 private:
  std::string_view text_;
  std::size_t upto_ = 0;
  std::size_t piece_start_ = 0;
  bool has_scheme_ = false;
};

class Walk {
 public:
  Walk(std::string_view text, const Options& o, const Plan& plan)
      : text_(text), o_(o), plan_(plan), guard_(text) {}

  std::optional<Error> run(std::vector<Occurrence>& out) {
    const std::size_t n = text_.size();
    std::size_t i = 0;
    while (i < n) {
      const auto b = static_cast<unsigned char>(text_[i]);
      if (!plan_.trigger[b]) {
        ++i;
        continue;
      }
      const char next = i + 1 < n ? text_[i + 1] : '\0';
      const bool has_next = i + 1 < n;
      const AttemptList* list = nullptr;
      switch (b) {
        case '{':
          if (next == '{' && has_next && !plan_.mustache_in_play) {
            i += 2;
            continue;
          }
          if (i > 0 && text_[i - 1] == '$') {
            ++i;
            continue;
          }
          list = (next == '{' && has_next) ? &plan_.mustache : &plan_.single_brace;
          break;
        case '$':
          list = &plan_.dollar;
          break;
        case '%':
          if (next == '%' && has_next) {
            i += 2;
            continue;
          }
          if (plan_.automatic && i + 2 < n &&
              detail::is_hex_digit(static_cast<unsigned char>(text_[i + 1])) &&
              detail::is_hex_digit(static_cast<unsigned char>(text_[i + 2])) &&
              guard_.inside_address(i)) {
            ++i;
            continue;
          }
          list = &plan_.percent;
          break;
        case '\\':
          if (next != '(') {
            ++i;
            continue;
          }
          break;
        case '~':
          if (!has_next) {
            ++i;
            continue;
          }
          if (next == '~') {
            i += 2;
            continue;
          }
          list = &plan_.tilde;
          break;
        default:
          break;
      }
      ScanResult result;
      if (list == nullptr) {
        result = detail::scan_swift(text_, i, o_, cache_);
        if (result.state == ScanResult::State::match) last_syntax_ = syntax::swift_interpolation;
      } else {
        result = try_list(*list, i);
      }
      if (result.state == ScanResult::State::failed) {
        const std::uint64_t limit = result.failure == ErrorKind::placeholder_too_long
                                        ? o_.max_placeholder_bytes
                                        : o_.max_nesting;
        return make_error(result.failure, result.failure_position, limit);
      }
      if (result.state == ScanResult::State::no_match || result.candidate.end <= i ||
          result.candidate.end > n) {
        ++i;  // triggers are ASCII: one byte is one character
        continue;
      }
      if (auto err = accept(i, result.candidate, out)) return err;
      i = result.candidate.end;
    }
    return std::nullopt;
  }

 private:
  ScanResult try_list(const AttemptList& list, std::size_t i) {
    for (std::size_t k = 0; k < list.size; ++k) {
      const Attempt& at = list.items[k];
      ScanResult r = run_scanner(at, i);
      if (r.state != ScanResult::State::no_match) {
        last_syntax_ = at.syntax;
        return r;
      }
    }
    return ScanResult::none();
  }

  ScanResult run_scanner(const Attempt& at, std::size_t i) {
    switch (at.scanner) {
      case Scanner::printf: return detail::scan_printf(text_, i, at.syntax, at.automatic);
      case Scanner::numbered: return detail::scan_numbered(text_, i, at.syntax);
      case Scanner::boost: return detail::scan_boost(text_, i);
      case Scanner::object_pascal: return detail::scan_object_pascal(text_, i);
      case Scanner::compiler: return detail::scan_compiler(text_, i, at.syntax);
      case Scanner::tilde: return detail::scan_tilde(text_, i);
      case Scanner::brace: return detail::scan_brace(text_, i, o_, at.syntax, cache_);
      case Scanner::message_format: return detail::scan_message_format(text_, i, o_, cache_);
      case Scanner::message_format_2: return detail::scan_message_format_2(text_, i, o_, cache_);
      case Scanner::fluent: return detail::scan_fluent(text_, i, o_, cache_);
      case Scanner::mustache: return detail::scan_mustache(text_, i, o_, cache_);
      case Scanner::dollar_brace: return detail::scan_dollar_brace(text_, i, o_, false, cache_);
      case Scanner::dollar_brace_shell: {
        if (i + 1 < text_.size() && text_[i + 1] == '{')
          return detail::scan_dollar_brace(text_, i, o_, true, cache_);
        return detail::scan_shell_name(text_, i);
      }
      case Scanner::shell_name: return detail::scan_shell_name(text_, i);
      case Scanner::swift: return detail::scan_swift(text_, i, o_, cache_);
    }
    return ScanResult::none();
  }

  std::optional<Error> accept(std::size_t i, const detail::Candidate& c,
                              std::vector<Occurrence>& out) {
    if (c.end - i > o_.max_placeholder_bytes)
      return make_error(ErrorKind::placeholder_too_long, i, o_.max_placeholder_bytes);
    Occurrence occ;
    occ.syntax = last_syntax_;
    occ.role = c.role;
    occ.value_type = c.value_type;
    occ.start_byte = i;
    occ.end_byte = c.end;
    if (c.key_end > c.key_start) {
      occ.key.assign(text_.substr(c.key_start, c.key_end - c.key_start));
      occ.key_span = std::pair<std::uint64_t, std::uint64_t>(c.key_start, c.key_end);
    } else {
      std::uint64_t& counter = counters_[static_cast<std::size_t>(syntax_kind(last_syntax_))];
      occ.key = "@";
      occ.key += std::to_string(counter++);
    }
    occ.original_text.assign(text_.substr(i, c.end - i));
    out.push_back(std::move(occ));
    if (out.size() > o_.max_occurrences)
      return make_error(ErrorKind::occurrence_limit_exceeded, o_.max_occurrences);
    return std::nullopt;
  }

  std::string_view text_;
  const Options& o_;
  const Plan& plan_;
  AddressGuard guard_;
  detail::ScanCache cache_;
  std::array<std::uint64_t, kKindCount> counters_{};
  SyntaxIndex last_syntax_ = 0;
};

Options automatic_options(bool automatic) {
  Options o;
  o.auto_detect = automatic;
  return o;
}

// The plan of the last named option set this thread detected with: callers
// tend to pass the same syntax list call after call. A plan depends on the
// requested and negated lists and the effective automatic switch only. Each
// thread keeps its own, and no detection runs inside another, so the
// reference stays valid for the walk that uses it.
const Plan& plan_for(const Options& options) {
  struct Last {
    std::vector<SyntaxIndex> requested, negated;
    bool automatic = false;
    std::optional<Plan> plan;
  };
  thread_local Last last;
  if (!last.plan || last.automatic != options.auto_detect ||
      last.requested != options.requested || last.negated != options.negated) {
    last.plan.reset();  // a failed copy below must not leave a stale match
    last.requested = options.requested;
    last.negated = options.negated;
    last.automatic = options.auto_detect;
    last.plan.emplace(options);
  }
  return *last.plan;
}

}  // namespace

bool may_hold_placeholder(std::string_view text) noexcept {
  return text.find_first_of(kPlaceholderStartBytes) != std::string_view::npos;
}

Result<std::vector<Occurrence>> detect_placeholders_in_text(std::string_view text,
                                                            const Options& options) {
  if (text.size() > options.max_input_bytes)
    return make_error(ErrorKind::input_too_large, text.size(), options.max_input_bytes);
  std::vector<Occurrence> out;
  if (text.empty()) return out;
  // The common option sets (automatic detection, or nothing at all, with no
  // negated syntax) share one plan each; named ones reuse the thread's last.
  if (options.requested.empty() && options.negated.empty()) {
    static const Plan automatic_plan(automatic_options(true));
    static const Plan no_plan(automatic_options(false));
    const Plan& plan = options.auto_detect ? automatic_plan : no_plan;
    if (auto err = Walk(text, options, plan).run(out)) return *std::move(err);
    return out;
  }
  if (auto err = Walk(text, options, plan_for(options)).run(out)) return *std::move(err);
  return out;
}

}  // namespace tesra::placeholder
