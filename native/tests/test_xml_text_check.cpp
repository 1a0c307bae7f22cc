// The one-pass check of XML text against the three checks a reader runs to
// say what is wrong: each text is taken by both or refused by both, over
// texts at every edge of UTF-8 and of the characters XML 1.0 permits, each
// also behind a run of ASCII long enough to take the eight-byte path.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tesra/xml_chars.hpp"
#include "tesra/xml_pull.hpp"

namespace {

using namespace std::string_view_literals;

struct TextCase {
  const char* name;
  std::string_view text;
  bool valid;
};

bool by_three_checks(std::string_view text) {
  if (tesra::is_plain_xml_ascii(text)) return true;
  if (tesra::xml::find_invalid_utf8(text) != std::string_view::npos) return false;
  char32_t code = 0;
  return tesra::find_non_xml_char(text, &code) == std::string_view::npos;
}

class XmlTextCheck : public ::testing::TestWithParam<TextCase> {};

TEST_P(XmlTextCheck, AgreesWithTheThreeChecks) {
  const TextCase& c = GetParam();
  for (const std::string& text : {std::string(c.text), std::string(13, 'a') + std::string(c.text) + "tail"}) {
    ASSERT_EQ(by_three_checks(text), c.valid) << "the case itself is wrong";
    EXPECT_EQ(tesra::is_xml_utf8_text(text), c.valid) << text.size() << " bytes";
  }
}

// clang-format off
const TextCase kCases[] = {
    {"empty", ""sv, true},
    {"ascii", "Open the panel"sv, true},
    {"tab_lf_cr", "a\tb\nc\rd"sv, true},
    {"nul", "a\0b"sv, false},
    {"control", "a\x1f" "b"sv, false},
    {"delete", "a\x7f" "b"sv, true},
    {"two_bytes", "\xC3\x96" "ffne"sv, true},
    {"overlong_two", "\xC0\xAF"sv, false},
    {"overlong_two_c1", "\xC1\xBF"sv, false},
    {"lone_continuation", "\x80"sv, false},
    {"cut_two", "ab\xC3"sv, false},
    {"three_bytes", "\xE2\x82\xAC"sv, true},
    {"overlong_three", "\xE0\x9F\xBF"sv, false},
    {"last_before_surrogates", "\xED\x9F\xBF"sv, true},
    {"surrogate", "\xED\xA0\x80"sv, false},
    {"first_after_surrogates", "\xEE\x80\x80"sv, true},
    {"fffd", "\xEF\xBF\xBD"sv, true},
    {"fffe", "\xEF\xBF\xBE"sv, false},
    {"ffff", "\xEF\xBF\xBF"sv, false},
    {"bad_continuation", "\xE2\x28\xA1"sv, false},
    {"cut_three", "\xE2\x82"sv, false},
    {"four_bytes", "\xF0\x9F\x98\x80"sv, true},
    {"overlong_four", "\xF0\x8F\xBF\xBF"sv, false},
    {"last_code_point", "\xF4\x8F\xBF\xBF"sv, true},
    {"past_last_code_point", "\xF4\x90\x80\x80"sv, false},
    {"f5_lead", "\xF5\x80\x80\x80"sv, false},
    {"cut_four", "\xF0\x9F\x98"sv, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Texts, XmlTextCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

}  // namespace
