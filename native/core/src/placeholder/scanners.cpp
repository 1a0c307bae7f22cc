#include "scanners.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

#include "text.hpp"

namespace tesra::placeholder::detail {
namespace {

using State = ScanResult::State;

// A set of conversion bytes (ASCII only).
struct ByteSet {
  std::array<bool, 128> has{};
  constexpr ByteSet(std::string_view bytes, bool all_letters = false) {
    for (char c : bytes) has[static_cast<unsigned char>(c)] = true;
    if (all_letters)
      for (int c = 0; c < 26; ++c) has['a' + c] = has['A' + c] = true;
  }
  constexpr bool operator()(unsigned char c) const { return c < 128 && has[c]; }
};

constexpr ByteSet kAutoSet("ACEFGSXacdefgiopsux");
constexpr ByteSet kDefaultSet("ACEFGSTXabcdefgiopqstuvx");
constexpr ByteSet kDefaultSetN("ACEFGSTXabcdefgiopqstuvxn");
constexpr ByteSet kObjcSet("@ACEFGSXacdefgiopsuxn");
constexpr ByteSet kJavascriptSet("Xbcdfjosx");
constexpr ByteSet kGoSet("EFGOTUXbcdefgopqstvx");
constexpr ByteSet kShellSet("AEFGXacdefgiosux");
constexpr ByteSet kLuaSet("EGXcdefgioqsux");
constexpr ByteSet kModula2Set("cdsux");
constexpr ByteSet kLettersSet("@", true);

const ByteSet& conversions_of(SyntaxIndex s, bool automatic) {
  if (automatic) return kAutoSet;
  switch (s) {
    case syntax::c_printf: case syntax::cxx_printf: return kDefaultSetN;
    case syntax::objective_c_printf: return kObjcSet;
    case syntax::javascript_printf: return kJavascriptSet;
    case syntax::go_format: return kGoSet;
    case syntax::shell_printf: return kShellSet;
    case syntax::lua_printf: return kLuaSet;
    case syntax::modula2_printf: return kModula2Set;
    case syntax::d_format: case syntax::ocaml_printf: return kLettersSet;
    default: return kDefaultSet;
  }
}

ValueType conversion_value_type(unsigned char c) {
  switch (c) {
    case '@': case 'S': case 'j': case 'q': case 's': return ValueType::string;
    case 'A': case 'E': case 'F': case 'G': case 'a': case 'e': case 'f': case 'g':
      return ValueType::floating;
    case 'C': case 'c': return ValueType::character;
    case 'T': case 't': return ValueType::date;
    case 'X': case 'd': case 'i': case 'o': case 'u': case 'x': return ValueType::integer;
    case 'n': case 'p': return ValueType::pointer;
    default: return ValueType::any;
  }
}

bool t_is_length_modifier(SyntaxIndex s) {
  switch (s) {
    case syntax::java_formatter: case syntax::go_format: case syntax::lua_printf:
    case syntax::d_format: case syntax::ocaml_printf:
      return false;
    default:
      return true;
  }
}

// End of the run of key characters starting at `p`.
std::size_t key_chars_end(std::string_view text, std::size_t p) {
  while (p < text.size()) {
    std::size_t len = 0;
    if (!is_key_char(decode_utf8(text, p, &len))) break;
    p += len;
  }
  return p;
}

std::size_t digits_end(std::string_view text, std::size_t p) {
  while (p < text.size() && is_ascii_digit(static_cast<unsigned char>(text[p]))) ++p;
  return p;
}

Candidate make(std::size_t end, std::size_t ks, std::size_t ke, Role role = Role::value,
               ValueType type = ValueType::any) {
  Candidate c;
  c.end = end;
  c.key_start = ks;
  c.key_end = ke;
  c.role = role;
  c.value_type = type;
  return c;
}

ScanResult walk_balance(std::string_view t, std::size_t open_pos, char open, char close,
                        std::size_t reference, const Options& o, std::uint64_t* walked) {
  const std::size_t n = t.size();
  std::uint64_t depth = 1;
  char quote = 0;
  std::size_t p = open_pos + 1;
  const auto done = [&](ScanResult r) {
    if (walked) *walked = p - open_pos;
    return r;
  };
  for (;;) {
    if (p >= n) return done(ScanResult::none());
    if (p - open_pos > o.max_placeholder_bytes)
      return done(ScanResult::fail(ErrorKind::placeholder_too_long, reference));
    char c = t[p];
    if (c == '\\') {
      p += 2;
      continue;
    }
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == open) {
      if (++depth > o.max_nesting)
        return done(ScanResult::fail(ErrorKind::nesting_limit_exceeded, reference));
    } else if (c == close) {
      if (--depth == 0) return done(ScanResult::match(make(p, 0, 0)));
    }
    ++p;
  }
}

// The index. A walk's state is its position and its quote state (none,
// inside "..." or inside '...'); from a state the walk always goes on the
// same way, and its depth only shifts by where it started. So one backward
// pass gives, for every state s of the window, M(s), where a walk entering s
// at depth 1 first returns to depth 0, and H(s), the greatest depth it
// reaches before (or up to the window's end). An opening byte at s enters a
// walk one deeper from the next state, which returns to depth 1 right after
// its own match m; from there on it is the walk of state (m + 1, none):
//   M(s) = M(m + 1),  H(s) = max(1 + H(next), H(m + 1)).
// Only the states outside quotes are kept: the pass reads the states inside
// quotes at the next two positions alone, so two rolling pairs stand in for
// them, and the table takes one number per byte (two when the nesting limit
// could be reached inside the window, which the heights are for).
// The window reaches far enough past each start it serves for the length
// limit to be decided inside it, and is rebuilt further on when detection
// passes it, so the passes together cost a few times the text.
constexpr std::size_t kWindowMargin = 16;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct Walked {
  std::uint32_t match = BalanceIndex::kNone;
  std::uint32_t height = 1;
};

void build_index(BalanceIndex& ix, std::string_view t, std::size_t from, std::size_t end,
                 std::uint32_t cap, bool heights) {
  constexpr std::uint32_t kNone = BalanceIndex::kNone;
  const std::size_t size = end - from;
  ix.from = from;
  ix.end = end;
  ix.match.assign(size, kNone);
  ix.height.assign(heights ? size : 0, 1);
  const auto at = [&](std::size_t p) -> Walked {
    if (p >= end) return {};
    const std::size_t k = p - from;
    return {ix.match[k], heights ? ix.height[k] : 1};
  };
  // The states inside "..." and '...' at p + 1 ([0]) and p + 2 ([1]).
  Walked dq[2], sq[2];
  for (std::size_t p = end; p-- > from;) {
    const char c = t[p];
    Walked none, in_double, in_single;
    if (c == '\\') {
      none = at(p + 2);
      in_double = dq[1];
      in_single = sq[1];
    } else {
      in_double = c == '"' ? at(p + 1) : dq[0];
      in_single = c == '\'' ? at(p + 1) : sq[0];
      if (c == '"') {
        none = dq[0];
      } else if (c == '\'') {
        none = sq[0];
      } else if (c == ix.close) {
        none = {static_cast<std::uint32_t>(p - from), 1};
      } else if (c == ix.open) {
        const Walked inner = at(p + 1);
        const std::uint32_t deeper = std::min(inner.height, cap - 1) + 1;
        if (inner.match == kNone) {
          none = {kNone, deeper};
        } else {
          const Walked after = at(from + inner.match + 1);
          none = {after.match, std::max(deeper, after.height)};
        }
      } else {
        none = at(p + 1);
      }
    }
    ix.match[p - from] = none.match;
    if (heights) ix.height[p - from] = none.height;
    dq[1] = dq[0];
    dq[0] = in_double;
    sq[1] = sq[0];
    sq[0] = in_single;
  }
}

// Shared by the scanners: a plain walk while plain walks have cost little,
// the index afterwards.
ScanResult balance(std::string_view t, std::size_t open_pos, char open, char close,
                   std::size_t reference, const Options& o, ScanCache& cache) {
  if (cache.balance_known && cache.balance_open_pos == open_pos && cache.balance_open == open)
    return cache.balance_result;
  const std::uint64_t budget = 4 * static_cast<std::uint64_t>(t.size()) + 65536;
  ScanResult result;
  if (cache.walked <= budget) {
    std::uint64_t walked = 0;
    result = walk_balance(t, open_pos, open, close, reference, o, &walked);
    cache.walked += walked;
  } else {
    result = balance_indexed(t, open_pos, open, close, reference, o,
                             open == '{' ? cache.braces : cache.parentheses);
  }
  cache.balance_result = result;
  cache.balance_known = true;
  cache.balance_open_pos = open_pos;
  cache.balance_open = open;
  return result;
}

// A name's end: the first top-level delimiter byte, as find_top_level_delimiter
// finds it. Only key characters and white space make a valid name, so the
// search stops after the first other character: `invalid` is set when the
// name would run past it. Openings that share one distant closing then cost
// only their own names.
std::size_t name_end(std::string_view text, std::size_t start, std::size_t z,
                     std::string_view delimiters, bool& invalid) {
  std::size_t r = start;
  while (r < z) {
    std::size_t len = 0;
    const char32_t c = decode_utf8(text, r, &len);
    if (!(is_key_char(c) || is_space(c))) break;
    r += len;
  }
  const std::size_t limit = r < z ? r + 1 : z;
  const std::size_t end = find_top_level_delimiter(text, start, limit, delimiters);
  invalid = end == limit && limit != z;
  return end;
}

// trim_range for ranges that end where the ranges of other openings end
// (the one closing they share): the white space before that end is walked
// once, not once per opening.
std::pair<std::size_t, std::size_t> trim_shared_end(std::string_view text, std::size_t start,
                                                    std::size_t end, ScanCache& cache) {
  while (start < end) {
    std::size_t len = 0;
    if (!is_space(decode_utf8(text, start, &len))) break;
    start += len;
  }
  std::size_t trimmed = end;
  bool found = false;
  for (const auto& entry : cache.trimmed_ends) {
    if (entry.known && entry.end == end) {
      trimmed = entry.trimmed;
      found = true;
      break;
    }
  }
  if (!found) {
    while (trimmed > 0) {
      const std::size_t prev = previous_char_start(text, trimmed);
      std::size_t len = 0;
      if (!is_space(decode_utf8(text, prev, &len))) break;
      trimmed = prev;
    }
    cache.trimmed_ends[cache.next_trimmed_end] = {end, trimmed, true};
    cache.next_trimmed_end = (cache.next_trimmed_end + 1) % cache.trimmed_ends.size();
  }
  return {start, std::max(start, trimmed)};
}

bool contains_any(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) != std::string_view::npos;
}

}  // namespace

ScanResult scan_printf(std::string_view text, std::size_t a, SyntaxIndex s, bool automatic) {
  const std::size_t n = text.size();
  std::size_t p = a + 1;
  if (p >= n) return ScanResult::none();
  const char c = text[p];
  std::size_t ks = 0, ke = 0;
  bool named = false;
  if (s == syntax::ruby_format && c == '{') {
    std::size_t q = key_chars_end(text, p + 1);
    if (q > p + 1 && q < n && text[q] == '}') return ScanResult::match(make(q + 1, p + 1, q));
    return ScanResult::none();  // no conversion can follow '{'
  }
  if ((s == syntax::python_percent && c == '(') || (s == syntax::ruby_format && c == '<')) {
    const char closing = c == '(' ? ')' : '>';
    std::size_t q = key_chars_end(text, p + 1);
    if (!(q > p + 1 && q < n && text[q] == closing)) return ScanResult::none();
    ks = p + 1;
    ke = q;
    p = q + 1;
    named = true;
  } else if (s == syntax::go_format && c == '[') {
    std::size_t q = digits_end(text, p + 1);
    if (!(q < n && text[q] == ']')) return ScanResult::none();
    ks = p + 1;
    ke = q;
    p = q + 1;
    named = true;
  }
  if (!named) {
    std::size_t q = digits_end(text, p);
    if (q > p && q < n && text[q] == '$') {
      ks = p;
      ke = q;
      p = q + 1;
    }
  }
  const bool t_modifier = t_is_length_modifier(s);
  for (; p < n; ++p) {
    const char b = text[p];
    if (is_ascii_digit(static_cast<unsigned char>(b))) continue;
    switch (b) {
      case '#': case '\'': case '+': case '-': case '0': case 'I':
      case '$': case '*': case '.':
      case 'L': case 'h': case 'l': case 'z':
        continue;
      case 'j':
        // JavaScript has no length modifiers, and its %j is a conversion.
        if (s != syntax::javascript_printf) continue;
        break;
      case ' ':
        if (!automatic) continue;
        break;
      case '<':
        if (s == syntax::java_formatter) continue;
        break;
      case 't':
        if (t_modifier) continue;
        break;
      default:
        break;
    }
    break;
  }
  if (p >= n) return ScanResult::none();
  const auto conv = static_cast<unsigned char>(text[p]);
  if (!conversions_of(s, automatic)(conv)) return ScanResult::none();
  std::size_t end = p + 1;
  if ((conv == 't' || conv == 'T') && end < n &&
      is_ascii_letter(static_cast<unsigned char>(text[end])))
    ++end;
  return ScanResult::match(make(end, ks, ke, Role::value, conversion_value_type(conv)));
}

ScanResult scan_numbered(std::string_view text, std::size_t a, SyntaxIndex s) {
  const std::size_t n = text.size();
  std::size_t p = a + 1;
  if (s == syntax::smalltalk || s == syntax::ycp) {
    if (p < n && text[p] >= '1' && text[p] <= '9') return ScanResult::match(make(p + 1, p, p + 1));
    return ScanResult::none();
  }
  if (p < n && text[p] == 'L') ++p;
  std::size_t q = digits_end(text, p);
  if (q > p) return ScanResult::match(make(q, p, q));
  if (s == syntax::qt_plural && p < n && text[p] == 'n')
    return ScanResult::match(make(p + 1, p, p + 1, Role::selector, ValueType::count));
  return ScanResult::none();
}

ScanResult scan_boost(std::string_view text, std::size_t a) {
  std::size_t q = digits_end(text, a + 1);
  if (q > a + 1 && q < text.size() && text[q] == '%')
    return ScanResult::match(make(q + 1, a + 1, q));
  return ScanResult::none();
}

ScanResult scan_object_pascal(std::string_view text, std::size_t a) {
  const std::size_t n = text.size();
  std::size_t p = a + 1, ks = 0, ke = 0;
  std::size_t q = digits_end(text, p);
  if (q > p && q < n && text[q] == ':') {
    ks = p;
    ke = q;
    p = q + 1;
  }
  if (p < n && text[p] == '-') ++p;
  while (p < n && (is_ascii_digit(static_cast<unsigned char>(text[p])) || text[p] == '*' ||
                   text[p] == '.'))
    ++p;
  if (p >= n) return ScanResult::none();
  ValueType type;
  switch (text[p]) {
    case 'E': case 'F': case 'G': case 'e': case 'f': case 'g': type = ValueType::floating; break;
    case 'X': case 'd': case 'u': case 'x': type = ValueType::integer; break;
    case 's': type = ValueType::string; break;
    case 'n': case 'p': type = ValueType::pointer; break;
    case 'm': type = ValueType::any; break;
    default: return ScanResult::none();
  }
  return ScanResult::match(make(p + 1, ks, ke, Role::value, type));
}

ScanResult scan_compiler(std::string_view text, std::size_t a, SyntaxIndex s) {
  const std::size_t n = text.size();
  std::size_t p = a + 1;
  auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
  if (s == syntax::gfc_internal) {
    if (at(p) == 'l') ++p;
    const char conv = at(p);
    if (conv != '\0' && std::string_view("CLcdisu").find(conv) != std::string_view::npos)
      return ScanResult::match(make(p + 1, 0, 0, Role::value,
                                    conversion_value_type(static_cast<unsigned char>(conv))));
    return ScanResult::none();
  }
  if (at(p) == 'l') {
    ++p;
    if (at(p) == 'l') ++p;
  } else if (at(p) == 't' || at(p) == 'w' || at(p) == 'z') {
    ++p;
  }
  if (at(p) == 'q') ++p;
  if (at(p) == '+') ++p;
  if (at(p) == '#') ++p;
  if (p + 3 <= n && text.substr(p, 3) == ".*s")
    return ScanResult::match(make(p + 3, 0, 0, Role::value, ValueType::string));
  const char conv = at(p);
  if (conv == '\0') return ScanResult::none();
  if (std::string_view("'<>Rr{}").find(conv) != std::string_view::npos)
    return ScanResult::match(make(p + 1, 0, 0, Role::markup, ValueType::any));
  if (std::string_view("@ACDEFHILOPQSTVXZcdefiopsuvx").find(conv) != std::string_view::npos)
    return ScanResult::match(make(p + 1, 0, 0, Role::value,
                                  conversion_value_type(static_cast<unsigned char>(conv))));
  return ScanResult::none();
}

ScanResult scan_tilde(std::string_view text, std::size_t a) {
  const std::size_t n = text.size();
  std::size_t p = a + 1;
  while (p < n && (is_ascii_digit(static_cast<unsigned char>(text[p])) ||
                   std::string_view("#'+,-:@").find(text[p]) != std::string_view::npos))
    ++p;
  if (p >= n) return ScanResult::none();
  const auto d = static_cast<unsigned char>(text[p]);
  ValueType type = ValueType::any;
  if (is_ascii_letter(d)) {
    switch (d | 0x20) {
      case 'a': case 's': case 'w': type = ValueType::string; break;
      case 'b': case 'd': case 'o': case 'r': case 'x': type = ValueType::integer; break;
      case 'c': type = ValueType::character; break;
      case 'e': case 'f': case 'g': type = ValueType::floating; break;
      default: break;
    }
  } else if (!(d == '<' || d == '[' || d == '{' || d == '(')) {
    return ScanResult::none();
  }
  return ScanResult::match(make(p + 1, 0, 0, Role::value, type));
}

ScanResult scan_brace(std::string_view text, std::size_t a, const Options& o, SyntaxIndex s,
                      ScanCache& cache) {
  ScanResult b = balance(text, a, '{', '}', a, o, cache);
  if (b.state != State::match) return b;
  const std::size_t z = b.candidate.end;
  bool invalid = false;
  const std::size_t sep = name_end(text, a + 1, z, "!:,", invalid);
  if (invalid) return ScanResult::none();
  auto [ks, ke] = trim_range(text, a + 1, sep);
  std::string_view name = text.substr(ks, ke - ks);
  if (name.empty()) {
    if (!(s == syntax::cxx_std_format || s == syntax::python_brace || s == syntax::rust_format))
      return ScanResult::none();
  } else {
    bool digits = true;
    for (char c : name) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (!digits && !is_key_text(name)) return ScanResult::none();
  }
  ValueType type = ValueType::any;
  std::string format_spec(text.substr(sep, z - sep));
  for (char& c : format_spec) c = ascii_lower(c);
  if (contains_any(format_spec, "%fe")) type = ValueType::number;
  else if (contains_any(format_spec, "dxo")) type = ValueType::integer;
  else if (contains_any(format_spec, "s")) type = ValueType::string;
  return ScanResult::match(make(z + 1, ks, ke, Role::value, type));
}

ScanResult scan_message_format(std::string_view text, std::size_t a, const Options& o,
                               ScanCache& cache) {
  ScanResult b = balance(text, a, '{', '}', a, o, cache);
  if (b.state != State::match) return b;
  const std::size_t z = b.candidate.end;
  bool invalid = false;
  const std::size_t comma = name_end(text, a + 1, z, ",", invalid);
  if (invalid) return ScanResult::none();
  auto [ks, ke] = trim_range(text, a + 1, comma);
  if (!is_key_text(text.substr(ks, ke - ks))) return ScanResult::none();
  std::string_view type_text = comma < z ? text.substr(comma + 1, z - comma - 1) : std::string_view();
  const ValueType type = argument_value_type(type_text);
  auto lead = trim_range(type_text, 0, type_text.size()).first;
  std::string_view rest = type_text.substr(lead);
  const Role role =
      rest.starts_with("plural") || rest.starts_with("select") ? Role::selector : Role::value;
  return ScanResult::match(make(z + 1, ks, ke, role, type));
}

ScanResult scan_message_format_2(std::string_view text, std::size_t a, const Options& o,
                                 ScanCache& cache) {
  if (a + 1 >= text.size()) return ScanResult::none();
  const char sigil = text[a + 1];
  if (sigil != '$' && sigil != '#' && sigil != '/') return ScanResult::none();
  ScanResult b = balance(text, a, '{', '}', a, o, cache);
  if (b.state != State::match) return b;
  const std::size_t z = b.candidate.end;
  if (z <= a + 2) return ScanResult::none();
  const std::size_t ne = word_end(text, a + 2, false);
  if (ne == a + 2 || ne > z) return ScanResult::none();
  const Role role = sigil == '$' ? Role::value : Role::markup;
  return ScanResult::match(
      make(z + 1, a + 2, ne, role, argument_value_type(text.substr(ne, z - ne))));
}

ScanResult scan_fluent(std::string_view text, std::size_t a, const Options& o, ScanCache& cache) {
  ScanResult b = balance(text, a, '{', '}', a, o, cache);
  if (b.state != State::match) return b;
  const std::size_t z = b.candidate.end;
  std::size_t p = a + 1;
  while (p < z && (text[p] == '\t' || text[p] == '\n' || text[p] == '\f' || text[p] == '\r' ||
                   text[p] == ' '))
    ++p;
  if (p >= z || text[p] != '$') return ScanResult::none();
  const std::size_t ne = word_end(text, p + 1, false);
  if (ne == p + 1 || ne > z) return ScanResult::none();
  const bool selector = text.substr(ne, z - ne).find("->") != std::string_view::npos;
  return ScanResult::match(make(z + 1, p + 1, ne, selector ? Role::selector : Role::value));
}

namespace {
// First "}}" (or "}}}") at or after `from`, remembered between calls of one
// detection: the answer stays valid for every later start up to it.
std::size_t find_closing(std::string_view text, std::size_t from, std::string_view closing,
                         std::size_t& cached_from, std::size_t& cached_at, bool& known) {
  if (known && from >= cached_from && (cached_at == std::string_view::npos || from <= cached_at))
    return cached_at;
  cached_from = from;
  cached_at = text.find(closing, from);
  known = true;
  return cached_at;
}
}  // namespace

ScanResult scan_mustache(std::string_view text, std::size_t a, const Options& o,
                         ScanCache& cache) {
  const bool triple = a + 2 < text.size() && text[a + 2] == '{';
  const std::size_t open_len = triple ? 3 : 2;
  const std::size_t c =
      triple ? find_closing(text, a + 3, "}}}", cache.triple_from, cache.triple_at,
                            cache.triple_known)
             : find_closing(text, a + 2, "}}", cache.double_from, cache.double_at,
                            cache.double_known);
  if (c == std::string_view::npos) return ScanResult::none();
  const std::size_t end = c + open_len;
  if (end - a > o.max_placeholder_bytes)
    return ScanResult::fail(ErrorKind::placeholder_too_long, a);
  auto [cs, ce] = trim_shared_end(text, a + open_len, c, cache);
  if (cs == ce) return ScanResult::none();
  const char first = text[cs];
  Role role = Role::value;
  if (first == '!') return ScanResult::none();
  if (first == '#' || first == '/' || first == '^' || first == '>' || first == '&') {
    if (first != '&') role = Role::markup;
    std::tie(cs, ce) = trim_range(text, cs + 1, ce);
  }
  if (!is_key_text(text.substr(cs, ce - cs))) return ScanResult::none();
  return ScanResult::match(make(end, cs, ce, role));
}

ScanResult scan_dollar_brace(std::string_view text, std::size_t a, const Options& o, bool shell,
                             ScanCache& cache) {
  if (a + 1 >= text.size() || text[a + 1] != '{') return ScanResult::none();
  ScanResult b = balance(text, a + 1, '{', '}', a + 1, o, cache);
  if (b.state != State::match) return b;
  const std::size_t z = b.candidate.end;
  auto [cs, ce] = trim_shared_end(text, a + 2, z, cache);
  std::size_t ke = word_end(text, cs, true);
  if (ke > ce) ke = ce;
  if (ke == cs) return ScanResult::none();
  if (!shell && ke != ce) return ScanResult::none();
  return ScanResult::match(make(z + 1, cs, ke));
}

ScanResult scan_shell_name(std::string_view text, std::size_t a) {
  const std::size_t n = text.size();
  std::size_t p = a + 1;
  if (p >= n || !(is_ascii_letter(static_cast<unsigned char>(text[p])) || text[p] == '_'))
    return ScanResult::none();
  while (p < n && (is_ascii_letter(static_cast<unsigned char>(text[p])) ||
                   is_ascii_digit(static_cast<unsigned char>(text[p])) || text[p] == '_'))
    ++p;
  return ScanResult::match(make(p, a + 1, p));
}

ScanResult scan_swift(std::string_view text, std::size_t a, const Options& o, ScanCache& cache) {
  ScanResult b = balance(text, a + 1, '(', ')', a + 1, o, cache);
  if (b.state != State::match) return b;
  const std::size_t z = b.candidate.end;
  auto [cs, ce] = trim_shared_end(text, a + 2, z, cache);
  if (cs == ce) return ScanResult::none();
  return ScanResult::match(make(z + 1, cs, ce));
}

ScanResult balance_walk(std::string_view t, std::size_t open_pos, char open, char close,
                        std::size_t reference, const Options& o, std::uint64_t* walked) {
  return walk_balance(t, open_pos, open, close, reference, o, walked);
}

ScanResult balance_indexed(std::string_view t, std::size_t open_pos, char open, char close,
                           std::size_t reference, const Options& o, BalanceIndex& ix) {
  constexpr std::uint32_t kNone = BalanceIndex::kNone;
  const std::size_t n = t.size();
  if (open_pos + 1 >= n) return ScanResult::none();
  // First position at which the walk has gone past the length limit.
  const std::uint64_t limit_at = saturating_add(open_pos, saturating_add(o.max_placeholder_bytes, 1));
  const std::uint64_t reach = saturating_add(limit_at, kWindowMargin);
  const bool served = ix.open == open && ix.close == close && !ix.match.empty() &&
                      open_pos >= ix.from && (ix.end == n || reach <= ix.end);
  if (!served) {
    const std::uint64_t want = saturating_add(reach, o.max_placeholder_bytes);
    const std::size_t end = want >= n ? n : static_cast<std::size_t>(want);
    // Offsets are kept in 32 bits; a wider window is walked plainly.
    if (end - open_pos >= kNone) return walk_balance(t, open_pos, open, close, reference, o, nullptr);
    ix.open = open;
    ix.close = close;
    const std::uint64_t cap = std::min<std::uint64_t>(saturating_add(o.max_nesting, 1), kNone - 1);
    // A walk inside the window never gets deeper than the window is long.
    build_index(ix, t, open_pos, end, static_cast<std::uint32_t>(cap), o.max_nesting < end - open_pos);
  }
  const std::size_t k = open_pos + 1 - ix.from;
  const std::uint32_t m = open_pos + 1 < ix.end ? ix.match[k] : kNone;
  const std::uint32_t h = open_pos + 1 < ix.end && !ix.height.empty() ? ix.height[k] : 1;
  // Too deep somewhere: the walk fails, by depth or by length, whichever
  // comes first; a failure ends detection, so this plain walk runs once.
  if (h > o.max_nesting) return walk_balance(t, open_pos, open, close, reference, o, nullptr);
  if (m != kNone) {
    const std::size_t at = ix.from + m;
    if (at < limit_at) return ScanResult::match(make(at, 0, 0));
    return ScanResult::fail(ErrorKind::placeholder_too_long, reference);
  }
  if (ix.end < n || limit_at + 2 <= n) {
    // The walk went on past the limit (a walk leaves no two bytes in a row
    // unvisited) before the window's or the text's end.
    return ScanResult::fail(ErrorKind::placeholder_too_long, reference);
  }
  if (limit_at >= n) return ScanResult::none();
  // The limit falls on the last byte: whether the walk visits it or jumps
  // past it over an escape decides. One start at most is in this case.
  return walk_balance(t, open_pos, open, close, reference, o, nullptr);
}

}  // namespace tesra::placeholder::detail
