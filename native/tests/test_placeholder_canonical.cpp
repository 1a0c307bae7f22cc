#include <gtest/gtest.h>

#include "placeholder_test_util.hpp"

namespace {

namespace ph = tesra::placeholder;

struct CanonCase {
  const char* name;
  std::string text;
  std::vector<std::string> syntaxes;
  std::string canonical;  // with '|' standing for U+001F
  std::string signature;
};

std::string marks(std::string s) {
  for (char& c : s)
    if (c == '|') c = '\x1f';
  return s;
}

class Canonical : public ::testing::TestWithParam<CanonCase> {};

TEST_P(Canonical, RendersTextAndSignature) {
  const auto& c = GetParam();
  auto r = ph::canonicalize_text(marks(c.text), ph_test::options(c.syntaxes));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().text, marks(c.canonical));
  EXPECT_EQ(r.value().signature, c.signature);
}

INSTANTIATE_TEST_SUITE_P(
    Placeholder, Canonical,
    ::testing::Values(
        CanonCase{"no_placeholders", "plain", {"c"}, "plain", "v1|"},
        CanonCase{"separator_doubled", "a|b", {"c"}, "a||b", "v1|"},
        CanonCase{"edges", "%s x %d", {"c"},
                  "|tesra:printf:0:value:string| x |tesra:printf:1:value:integer|",
                  "v1|printf:0:value:string;printf:1:value:integer"},
        CanonCase{"shared_slots", "{name} {name} {count}", {"python-brace"},
                  "|tesra:brace:0:value:any| |tesra:brace:0:value:any| |tesra:brace:1:value:any|",
                  "v1|brace:0:value:any;brace:0:value:any;brace:1:value:any"},
        CanonCase{"same_kind_shares", "%(n)s %(n)d", {"python-percent"},
                  "|tesra:printf:0:value:string| |tesra:printf:0:value:integer|",
                  "v1|printf:0:value:string;printf:0:value:integer"},
        CanonCase{"kinds_apart", "%1$s {1}", {"c", "python-brace"},
                  "|tesra:printf:0:value:string| |tesra:brace:1:value:any|",
                  "v1|printf:0:value:string;brace:1:value:any"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceholderCanonical, KeyNamesAndOrderDoNotMatter) {
  auto o = ph_test::options({"python-brace"});
  auto ab = ph::canonicalize_text("{a} {b}", o);
  auto xy = ph::canonicalize_text("{x} {y}", o);
  auto ba = ph::canonicalize_text("{b} {a}", o);
  ASSERT_TRUE(ab.ok() && xy.ok() && ba.ok());
  EXPECT_EQ(ab.value(), xy.value());
  EXPECT_EQ(ab.value(), ba.value());
  auto big = ph::canonicalize_text("abcdef", ph_test::options({"c"}, {}, true, {5, {}, {}, {}}));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, ph::ErrorKind::input_too_large);
}

struct ReformCase {
  const char* name;
  std::string candidate_source, candidate_target, query;
  std::vector<std::string> syntaxes;
  std::string expected;  // text, or "error: <message>"
  bool changed = false;
  ph_test::Limits limits{};
};

class Reform : public ::testing::TestWithParam<ReformCase> {};

TEST_P(Reform, Rewrites) {
  const auto& c = GetParam();
  auto r = ph::reform_candidate_target(c.candidate_source, c.candidate_target, c.query,
                                       ph_test::options(c.syntaxes, {}, true, c.limits));
  if (c.expected.starts_with("error: ")) {
    ASSERT_FALSE(r.ok()) << r.value().text;
    EXPECT_EQ("error: " + ph::format_error(r.error()), c.expected);
    return;
  }
  ASSERT_TRUE(r.ok()) << ph::format_error(r.error());
  EXPECT_EQ(r.value().text, c.expected);
  EXPECT_EQ(r.value().changed, c.changed);
  auto q = ph::canonicalize_text(c.query, ph_test::options(c.syntaxes));
  EXPECT_EQ(r.value().signature, q.value().signature);
}

INSTANTIATE_TEST_SUITE_P(
    Placeholder, Reform,
    ::testing::Values(
        ReformCase{"no_target_placeholders", "{a} x", "y", "{b} z", {"python-brace"}, "y"},
        ReformCase{"signatures_differ", "{a} x", "y", "z", {"python-brace"},
                   "error: candidate placeholder signature v1|brace:0:value:any is incompatible "
                   "with query signature v1|"},
        ReformCase{"keys_rewritten", "{name} has {count}", "{count} and {name}", "{user} has {n}",
                   {"python-brace"}, "{n} and {user}", true},
        ReformCase{"identical_keys", "{a} b", "{a:>5} c", "{a} d", {"python-brace"}, "{a:>5} c"},
        ReformCase{"repeated_slots", "{a} {a} {b}", "{b} {a} {a}", "{x} {x} {y}", {"python-brace"},
                   "{y} {x} {x}", true},
        ReformCase{"partial_use", "{a} {b}", "{b}{b}", "{x} {y}", {"python-brace"}, "{y}{y}", true},
        ReformCase{"unmapped", "{a}", "{zz}", "{x}", {"python-brace"},
                   "error: target placeholder zz (python-brace) does not map to the candidate source"},
        ReformCase{"role_differs", "{n} x", "{n, plural, one{a} other{b}}", "{m} x",
                   {"icu"},
                   "error: target placeholder n (icu-message-format-1) has an incompatible role "
                   "or value type"},
        ReformCase{"numeric_types_compatible", "%1$d", "%1$f", "%2$d", {"c"}, "%2$f", true},
        ReformCase{"string_vs_integer", "%1$d", "%1$s", "%2$d", {"c"},
                   "error: target placeholder 1 (c-printf) has an incompatible role or value type"},
        ReformCase{"implicit_keys_copied", "%s", "<%s>", "%s", {"c"}, "<%s>"},
        ReformCase{"keyless_reordered", "%s of %d", "%d von %s", "%s of %d", {"c"},
                   "error: target placeholder @0 (c-printf) has an incompatible role or value type"},
        ReformCase{"output_limit", "{a}", "{a}{a}", "{abcdef}", {"python-brace"},
                   "error: reformed placeholder output exceeds the 10-byte limit at 15 bytes",
                   false, {10, {}, {}, {}}},
        ReformCase{"same_kind_other_syntax", "%(a)s x", "[%(a)s]", "%1$s x",
                   {"c", "python-percent"}, "[%(1)s]", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
