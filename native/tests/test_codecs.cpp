#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tesra/codecs.hpp"

namespace {

using tesra::map_tag_type_name;
using tesra::parse_plural_category_name;
using tesra::parse_status_name;

struct ParseCase {
  const char* text;
  int status;    // -1: no match
  int category;  // -1: no match
  int tag_type;  // -1: no match
};

class CodecParse : public testing::TestWithParam<ParseCase> {};

TEST_P(CodecParse, MatchesExactBytesOnly) {
  const ParseCase& c = GetParam();
  const auto as_int = [](auto parsed) { return parsed ? static_cast<int>(*parsed) : -1; };
  EXPECT_EQ(as_int(parse_status_name(c.text)), c.status) << c.text;
  EXPECT_EQ(as_int(parse_plural_category_name(c.text)), c.category) << c.text;
  EXPECT_EQ(as_int(map_tag_type_name(c.text)), c.tag_type) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodecParse,
    testing::Values(ParseCase{"new", 0, -1, -1}, ParseCase{"unknown", 6, -1, -1},
                    ParseCase{"rejected", 5, -1, -1}, ParseCase{"New", -1, -1, -1},
                    ParseCase{" new", -1, -1, -1}, ParseCase{"NEW", -1, -1, -1},
                    ParseCase{"", -1, -1, -1}, ParseCase{"generic", -1, 0, -1},
                    ParseCase{"zero", -1, 1, -1}, ParseCase{"many", -1, 5, -1},
                    ParseCase{"other", -1, 6, -1}, ParseCase{"ONE", -1, -1, -1},
                    ParseCase{"placeholder.standalone", -1, -1, 60},
                    ParseCase{"custom.standalone", -1, -1, 59},
                    ParseCase{"br.standalone", -1, -1, 10}, ParseCase{"a.open", -1, -1, 0},
                    ParseCase{"br", -1, -1, -1}, ParseCase{"br.open", -1, -1, -1},
                    ParseCase{"BR", -1, -1, -1}, ParseCase{"a.open ", -1, -1, -1}));

TEST(Codecs, EveryTagTypeNameParsesBackToItsIndex) {
  for (unsigned i = 0; i < tesra::kTagTypeCount; ++i) {
    const auto index = static_cast<tesra::TagTypeIndex>(i);
    EXPECT_EQ(map_tag_type_name(tesra::tag_type_name(index)), index);
  }
  for (unsigned i = 0; i < tesra::kStatusCount; ++i) {
    EXPECT_EQ(parse_status_name(*tesra::status_name(static_cast<tesra::StatusCode>(i))), i);
  }
  for (unsigned i = 0; i < tesra::kPluralCategoryCount; ++i) {
    const auto code = static_cast<tesra::PluralCategoryCode>(i);
    EXPECT_EQ(parse_plural_category_name(*tesra::plural_category_name(code)), code);
  }
  EXPECT_FALSE(tesra::status_name(7).has_value());
  EXPECT_FALSE(tesra::plural_category_name(200).has_value());
}

class QuoteForMessage : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(QuoteForMessage, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(tesra::quote_for_message(std::get<0>(GetParam())), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteForMessage,
    testing::Values(std::make_tuple(std::string("Draft"), std::string("\"Draft\"")),
                    std::make_tuple(std::string("a\"b\\c"), std::string("\"a\\\"b\\\\c\"")),
                    std::make_tuple(std::string("\t\r\n", 3), std::string("\"\\t\\r\\n\"")),
                    std::make_tuple(std::string("x\0y", 3), std::string("\"x\\0y\"")),
                    std::make_tuple(std::string("\x01\x1b\x7f"),
                                    std::string("\"\\u{1}\\u{1b}\\u{7f}\"")),
                    std::make_tuple(std::string("\xc2\x85"), std::string("\"\\u{85}\"")),
                    std::make_tuple(std::string("gr\xc3\xbc\xc3\x9f"),
                                    std::string("\"gr\xc3\xbc\xc3\x9f\"")),
                    std::make_tuple(std::string("\xff"), std::string("\"\\x{ff}\""))));

TEST(Codecs, InvalidValueMessage) {
  EXPECT_EQ(tesra::invalid_value_message("translation status", "Translated"),
            "invalid translation status: \"Translated\"");
}

}  // namespace
