// The syntax scanners. Each decides whether a placeholder of one syntax
// starts at a trigger position, and if so where it ends and what it reports.
// Internal to the engine; detection chooses which to try and in which order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tesra/placeholder.hpp"

namespace tesra::placeholder::detail {

struct Candidate {
  std::size_t end = 0;
  // Key range; an empty range (key_start == key_end) means no key: detection
  // then gives the placeholder an implicit key and no span.
  std::size_t key_start = 0;
  std::size_t key_end = 0;
  Role role = Role::value;
  ValueType value_type = ValueType::any;
};

struct ScanResult {
  enum class State : unsigned char { no_match, match, failed } state = State::no_match;
  Candidate candidate;
  ErrorKind failure = ErrorKind::placeholder_too_long;
  std::size_t failure_position = 0;

  static ScanResult none() { return {}; }
  static ScanResult match(const Candidate& c) { return {State::match, c, {}, 0}; }
  static ScanResult fail(ErrorKind kind, std::size_t position) {
    return {State::failed, {}, kind, position};
  }
};

// The outcome of the bracket walk (quotes, escapes, depth) for every start
// in a window of the text, found in one backward pass; see scanners.cpp.
struct BalanceIndex {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  char open = 0, close = 0;
  std::size_t from = 0, end = 0;  // the window [from, end)
  // Per position, for the walk there outside quotes: where the walk started
  // there at depth 1 returns to depth 0 (offset from `from`, or kNone), and
  // the greatest depth it reaches before that (saturated; empty when the
  // nesting limit cannot be reached inside the window).
  std::vector<std::uint32_t> match;
  std::vector<std::uint32_t> height;
};

// What the scanners remember during one detection: where the next "}}" and
// "}}}" stand, so that many openings without a closing keep the walk linear;
// the last balanced scan, which several scanners tried at one trigger
// (Fluent, then brace, in automatic mode) would otherwise repeat; and, once
// plain bracket walks have cost more than a few passes over the text, the
// indexes that answer every later walk at once, so that detection stays
// linear in the text whatever its shape and limits. `trim_end` remembers the
// last trailing-white-space trim, which openings sharing one closing repeat.
struct ScanCache {
  std::size_t double_from = 0, double_at = 0;
  bool double_known = false;
  std::size_t triple_from = 0, triple_at = 0;
  bool triple_known = false;
  bool balance_known = false;
  std::size_t balance_open_pos = 0;
  char balance_open = 0;
  ScanResult balance_result;
  std::uint64_t walked = 0;  // bytes the plain walks have visited
  BalanceIndex braces, parentheses;
  struct TrimmedEnd {
    std::size_t end = 0, trimmed = 0;
    bool known = false;
  };
  std::array<TrimmedEnd, 4> trimmed_ends{};
  std::size_t next_trimmed_end = 0;
};

// The bracket walk from the opening byte at `open_pos` to its matching
// closing byte, done plainly (the cost is the distance walked) or through
// the index (rebuilt as detection moves on). Both give the same result;
// exposed for the tests that compare them.
ScanResult balance_walk(std::string_view t, std::size_t open_pos, char open, char close,
                        std::size_t reference, const Options& o, std::uint64_t* walked = nullptr);
ScanResult balance_indexed(std::string_view t, std::size_t open_pos, char open, char close,
                           std::size_t reference, const Options& o, BalanceIndex& index);

// `automatic` is true for the attempts that automatic detection makes.
ScanResult scan_printf(std::string_view text, std::size_t a, SyntaxIndex s, bool automatic);
ScanResult scan_numbered(std::string_view text, std::size_t a, SyntaxIndex s);
ScanResult scan_boost(std::string_view text, std::size_t a);
ScanResult scan_object_pascal(std::string_view text, std::size_t a);
ScanResult scan_compiler(std::string_view text, std::size_t a, SyntaxIndex s);
ScanResult scan_tilde(std::string_view text, std::size_t a);
ScanResult scan_brace(std::string_view text, std::size_t a, const Options& o, SyntaxIndex s,
                      ScanCache& cache);
ScanResult scan_message_format(std::string_view text, std::size_t a, const Options& o,
                               ScanCache& cache);
ScanResult scan_message_format_2(std::string_view text, std::size_t a, const Options& o,
                                 ScanCache& cache);
ScanResult scan_fluent(std::string_view text, std::size_t a, const Options& o, ScanCache& cache);
ScanResult scan_mustache(std::string_view text, std::size_t a, const Options& o,
                         ScanCache& cache);
ScanResult scan_dollar_brace(std::string_view text, std::size_t a, const Options& o, bool shell,
                             ScanCache& cache);
ScanResult scan_shell_name(std::string_view text, std::size_t a);
ScanResult scan_swift(std::string_view text, std::size_t a, const Options& o, ScanCache& cache);

}  // namespace tesra::placeholder::detail
