// A catalogue's declared plural rule, read and evaluated as gettext reads it,
// to learn which forms the counts select. The host reads the same header
// with its messages.gettext_plural module; both refuse the same headers
// (ASCII ones; a value past 64 bits is refused here alone).
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesra/po.hpp"

namespace tesra::po {

namespace {

constexpr std::size_t kMaxTokens = 512;
constexpr std::int64_t kMaxForms = 32;

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_spaces(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

std::string_view trim(std::string_view s) {
  std::size_t start = skip_spaces(s, 0);
  std::size_t end = s.size();
  while (end > start && is_space(s[end - 1])) --end;
  return s.substr(start, end - start);
}

// Each candidate place an assignment may start: the value's start and the
// place after every ";", in order.
template <class F>
std::optional<std::size_t> first_candidate(std::string_view v, F&& matches) {
  std::size_t start = 0;
  while (true) {
    if (auto found = matches(skip_spaces(v, start))) return found;
    const std::size_t semi = v.find(';', start);
    if (semi == std::string_view::npos) return std::nullopt;
    start = semi + 1;
  }
}

// The count of the first "nplurals = N ;" assignment, when it is 1 to 32.
std::optional<std::int64_t> rule_count(std::string_view v) {
  std::optional<std::int64_t> count;
  first_candidate(v, [&](std::size_t i) -> std::optional<std::size_t> {
    if (v.substr(i, 8) != "nplurals") return std::nullopt;
    i = skip_spaces(v, i + 8);
    if (i >= v.size() || v[i] != '=') return std::nullopt;
    i = skip_spaces(v, i + 1);
    const std::size_t digits = i;
    while (i < v.size() && is_digit(v[i])) ++i;
    if (i == digits) return std::nullopt;
    const std::size_t end = skip_spaces(v, i);
    if (end >= v.size() || v[end] != ';') return std::nullopt;
    std::int64_t n = 0;
    for (std::size_t k = digits; k < i && n <= kMaxForms; ++k) n = n * 10 + (v[k] - '0');
    count = n;
    return i;
  });
  if (!count || *count < 1 || *count > kMaxForms) return std::nullopt;
  return count;
}

// The expression of the "plural = ... ;" assignment, which ends at a ";"
// that only white space follows.
std::optional<std::string_view> rule_expression(std::string_view v) {
  const std::size_t last = v.rfind(';');
  if (last == std::string_view::npos || skip_spaces(v, last + 1) != v.size()) return std::nullopt;
  const auto start = first_candidate(v, [&](std::size_t i) -> std::optional<std::size_t> {
    if (v.substr(i, 6) != "plural") return std::nullopt;
    i = skip_spaces(v, i + 6);
    if (i >= v.size() || v[i] != '=') return std::nullopt;
    return i + 1;
  });
  if (!start || *start > last) return std::nullopt;
  return trim(v.substr(*start, last - *start));
}

enum class Op : std::uint8_t {
  Number, Variable, Not, Negate, Plus, Conditional,
  Or, And, Equal, Unequal, Less, LessEqual, Greater, GreaterEqual, Add, Subtract, Multiply, Divide, Modulo
};

struct Node {
  Op op;
  std::int64_t value = 0;
  std::int32_t a = -1, b = -1, c = -1;
};

struct BinaryOp {
  std::string_view text;
  Op op;
  int level;
};

constexpr std::array<BinaryOp, 13> kBinary = {{
    {"||", Op::Or, 1}, {"&&", Op::And, 2}, {"==", Op::Equal, 3}, {"!=", Op::Unequal, 3},
    {"<", Op::Less, 4}, {"<=", Op::LessEqual, 4}, {">", Op::Greater, 4}, {">=", Op::GreaterEqual, 4},
    {"+", Op::Add, 5}, {"-", Op::Subtract, 5}, {"*", Op::Multiply, 6}, {"/", Op::Divide, 6},
    {"%", Op::Modulo, 6},
}};

const BinaryOp* binary_op(std::string_view t) {
  for (const auto& op : kBinary) {
    if (op.text == t) return &op;
  }
  return nullptr;
}

std::optional<std::vector<std::string_view>> tokenize(std::string_view e) {
  static constexpr std::array<std::string_view, 6> kPairs = {"||", "&&", "==", "!=", "<=", ">="};
  static constexpr std::string_view kSingles = "?:()!%*/+-<>";
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < e.size()) {
    i = skip_spaces(e, i);
    if (i >= e.size()) return std::nullopt;
    std::size_t length = 0;
    if (is_digit(e[i])) {
      while (i + length < e.size() && is_digit(e[i + length])) ++length;
    } else if (e[i] == 'n') {
      length = 1;
    } else {
      for (std::string_view pair : kPairs) {
        if (e.substr(i, 2) == pair) length = 2;
      }
      if (length == 0 && kSingles.find(e[i]) != std::string_view::npos) length = 1;
    }
    if (length == 0) return std::nullopt;
    tokens.push_back(e.substr(i, length));
    if (tokens.size() > kMaxTokens) return std::nullopt;
    i += length;
  }
  return tokens;
}

class Rule {
 public:
  // False for an expression gettext's grammar refuses.
  bool parse(const std::vector<std::string_view>& tokens) {
    tokens_ = &tokens;
    root_ = conditional();
    return root_ >= 0 && position_ == tokens.size();
  }

  std::optional<std::int64_t> evaluate(std::int64_t n) const { return evaluate(root_, n); }

 private:
  std::string_view peek() const {
    return position_ < tokens_->size() ? (*tokens_)[position_] : std::string_view();
  }

  std::int32_t add(Node node) {
    nodes_.push_back(node);
    return static_cast<std::int32_t>(nodes_.size() - 1);
  }

  std::int32_t conditional() {
    const std::int32_t condition = binary(1);
    if (condition < 0 || peek() != "?") return condition;
    ++position_;
    const std::int32_t when_true = conditional();
    if (when_true < 0 || peek() != ":") return -1;
    ++position_;
    const std::int32_t when_false = conditional();
    if (when_false < 0) return -1;
    return add({Op::Conditional, 0, condition, when_true, when_false});
  }

  std::int32_t binary(int minimum) {
    std::int32_t left = unary();
    while (left >= 0) {
      const BinaryOp* op = binary_op(peek());
      if (op == nullptr || op->level < minimum) break;
      ++position_;
      const std::int32_t right = binary(op->level + 1);
      if (right < 0) return -1;
      left = add({op->op, 0, left, right});
    }
    return left;
  }

  std::int32_t unary() {
    const std::string_view t = peek();
    if (t == "!" || t == "-" || t == "+") {
      ++position_;
      const std::int32_t operand = unary();
      if (operand < 0) return -1;
      return add({t == "!" ? Op::Not : t == "-" ? Op::Negate : Op::Plus, 0, operand});
    }
    return primary();
  }

  std::int32_t primary() {
    const std::string_view t = peek();
    if (t.empty()) return -1;
    ++position_;
    if (t == "n") return add({Op::Variable});
    if (is_digit(t[0])) {
      std::int64_t value = 0;
      for (char d : t) {
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, d - '0', &value)) {
          return -1;
        }
      }
      return add({Op::Number, value});
    }
    if (t != "(") return -1;
    const std::int32_t inner = conditional();
    if (inner < 0 || peek() != ")") return -1;
    ++position_;
    return inner;
  }

  // Floored quotient and remainder; nullopt for a zero divisor or a
  // value past 64 bits.
  static std::optional<std::int64_t> apply(Op op, std::int64_t l, std::int64_t r) {
    std::int64_t out = 0;
    switch (op) {
      case Op::Or:
      case Op::And: return std::int64_t{r != 0};
      case Op::Equal: return std::int64_t{l == r};
      case Op::Unequal: return std::int64_t{l != r};
      case Op::Less: return std::int64_t{l < r};
      case Op::LessEqual: return std::int64_t{l <= r};
      case Op::Greater: return std::int64_t{l > r};
      case Op::GreaterEqual: return std::int64_t{l >= r};
      case Op::Add: return __builtin_add_overflow(l, r, &out) ? std::nullopt : std::optional(out);
      case Op::Subtract: return __builtin_sub_overflow(l, r, &out) ? std::nullopt : std::optional(out);
      case Op::Multiply: return __builtin_mul_overflow(l, r, &out) ? std::nullopt : std::optional(out);
      default: break;
    }
    if (r == 0 || (l == std::numeric_limits<std::int64_t>::min() && r == -1)) return std::nullopt;
    const std::int64_t q = l / r - ((l % r != 0 && ((l < 0) != (r < 0))) ? 1 : 0);
    return op == Op::Divide ? q : l - r * q;
  }

  std::optional<std::int64_t> evaluate(std::int32_t at, std::int64_t n) const {
    const Node& node = nodes_[static_cast<std::size_t>(at)];
    switch (node.op) {
      case Op::Number: return node.value;
      case Op::Variable: return n;
      case Op::Conditional: {
        const auto condition = evaluate(node.a, n);
        if (!condition) return std::nullopt;
        return evaluate(*condition != 0 ? node.b : node.c, n);
      }
      case Op::Not:
      case Op::Negate:
      case Op::Plus: {
        const auto v = evaluate(node.a, n);
        if (!v || node.op == Op::Plus) return v;
        if (node.op == Op::Not) return std::int64_t{*v == 0};
        if (*v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        return -*v;
      }
      default: break;
    }
    const auto l = evaluate(node.a, n);
    if (!l) return std::nullopt;
    if (node.op == Op::And && *l == 0) return 0;
    if (node.op == Op::Or && *l != 0) return 1;
    const auto r = evaluate(node.b, n);
    if (!r) return std::nullopt;
    return apply(node.op, *l, *r);
  }

  const std::vector<std::string_view>* tokens_ = nullptr;
  std::size_t position_ = 0;
  std::vector<Node> nodes_;
  std::int32_t root_ = -1;
};

// A Plural-Forms value's count of forms and its rule, parsed; none where it
// is not one, or holds a byte past ASCII.
std::optional<std::pair<std::int64_t, Rule>> parsed_rule(std::string_view plural_forms) {
  for (char c : plural_forms) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  const auto count = rule_count(plural_forms);
  const auto expression = rule_expression(plural_forms);
  if (!count || !expression) return std::nullopt;
  const auto tokens = tokenize(*expression);
  Rule rule;
  if (!tokens || !rule.parse(*tokens)) return std::nullopt;
  return std::pair<std::int64_t, Rule>(*count, std::move(rule));
}

}  // namespace

std::optional<std::uint32_t> po_plural_forms_reached(std::string_view plural_forms) {
  auto parsed = parsed_rule(plural_forms);
  if (!parsed) return std::nullopt;
  const std::int64_t count = parsed->first;
  const Rule& rule = parsed->second;
  std::int64_t highest = 0;
  const auto select = [&](std::int64_t n) {
    const auto form = rule.evaluate(n);
    if (!form || *form < 0 || *form >= count) return false;
    highest = std::max(highest, *form);
    return true;
  };
  for (std::int64_t n = 0; n <= 1000; ++n) {
    if (!select(n)) return std::nullopt;
  }
  for (std::int64_t n : {10000, 100000, 1000000}) {
    if (!select(n)) return std::nullopt;
  }
  return static_cast<std::uint32_t>(highest + 1);
}

std::vector<bool> po_plural_forms_often(std::string_view plural_forms) {
  auto parsed = parsed_rule(plural_forms);
  if (!parsed) return {};
  const std::int64_t count = parsed->first;
  const Rule& rule = parsed->second;
  // A form taken by five counts is taken by infinitely many, as gettext's
  // checks reckon it.
  constexpr int kOften = 5;
  std::vector<int> taken(static_cast<std::size_t>(count), 0);
  for (std::int64_t n = 0; n <= 1000; ++n) {
    const auto form = rule.evaluate(n);
    if (!form || *form < 0 || *form >= count) return {};
    int& seen = taken[static_cast<std::size_t>(*form)];
    if (seen < kOften) ++seen;
  }
  std::vector<bool> often(taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) often[i] = taken[i] == kOften;
  return often;
}

std::vector<std::uint32_t> po_plural_forms_selected(std::string_view plural_forms,
                                                   std::span<const std::int64_t> counts, std::uint32_t& nplurals) {
  auto parsed = parsed_rule(plural_forms);
  if (!parsed) return {};
  const std::int64_t count = parsed->first;
  const Rule& rule = parsed->second;
  std::vector<std::uint32_t> forms;
  forms.reserve(counts.size());
  for (const std::int64_t n : counts) {
    const auto form = rule.evaluate(n);
    if (!form || *form < 0 || *form >= count) return {};
    forms.push_back(static_cast<std::uint32_t>(*form));
  }
  nplurals = static_cast<std::uint32_t>(count);
  return forms;
}

std::vector<std::uint32_t> po_plural_forms_taken(std::string_view plural_forms, std::int64_t min, std::int64_t max) {
  auto parsed = parsed_rule(plural_forms);
  if (!parsed) return {};
  const std::int64_t count = parsed->first;
  const Rule& rule = parsed->second;
  // Past a thousand counts nothing new is learnt, as gettext reckons it.
  min = std::max<std::int64_t>(min, 0);
  if (max - min > 1000) max = min + 1000;
  std::vector<std::uint32_t> taken(static_cast<std::size_t>(count), 0);
  for (std::int64_t n = min; n <= max; ++n) {
    const auto form = rule.evaluate(n);
    if (form && *form >= 0 && *form < count) ++taken[static_cast<std::size_t>(*form)];
  }
  return taken;
}

}  // namespace tesra::po
