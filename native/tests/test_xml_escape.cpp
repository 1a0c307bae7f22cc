// The one XML escaper, in each of its modes, over texts that take every
// branch: the bytes each mode writes are those its callers (the layout
// renderer, the event writer, the regeneration splice) have always written.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tesra/xml_chars.hpp"

namespace {

using tesra::XmlEscape;

struct EscapeCase {
  const char* name;
  std::string_view text;
  // Expected bytes per mode; a text XML 1.0 refuses is written as it
  // stands (its other characters escaped) and reported.
  const char* as_text;
  const char* as_attribute;
  const char* as_quoted_text;
  const char* as_quoted_attribute;
  bool writable = true;
};

using namespace std::string_view_literals;

// clang-format off
const EscapeCase kCases[] = {
    {"empty", ""sv, "", "", "", ""},
    {"quotes", "say \"hi\", it's"sv,
     "say \"hi\", it's", "say &quot;hi&quot;, it's",
     "say &quot;hi&quot;, it&apos;s", "say &quot;hi&quot;, it&apos;s"},
    {"markup", "<a href=\"x\">&amp;</a>"sv,
     "&lt;a href=\"x\"&gt;&amp;amp;&lt;/a&gt;", "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;",
     "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;", "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;"},
    {"cr", "one\rtwo"sv, "one&#13;two", "one&#13;two", "one&#13;two", "one&#13;two"},
    {"crlf", "one\r\ntwo\r\n"sv,
     "one&#13;\ntwo&#13;\n", "one&#13;&#10;two&#13;&#10;", "one&#13;\ntwo&#13;\n", "one&#13;&#10;two&#13;&#10;"},
    {"tab_and_lf", "a\tb\nc"sv, "a\tb\nc", "a&#9;b&#10;c", "a\tb\nc", "a&#9;b&#10;c"},
    {"mixed", "a&b<c>d\re\n\"'"sv, "a&amp;b&lt;c&gt;d&#13;e\n\"'", "a&amp;b&lt;c&gt;d&#13;e&#10;&quot;'",
     "a&amp;b&lt;c&gt;d&#13;e\n&quot;&apos;", "a&amp;b&lt;c&gt;d&#13;e&#10;&quot;&apos;"},
    {"tab_lf_cr_accent", "tab\tlf\ncr\r \xC3\xA9"sv, "tab\tlf\ncr&#13; \xC3\xA9", "tab&#9;lf&#10;cr&#13; \xC3\xA9",
     "tab\tlf\ncr&#13; \xC3\xA9", "tab&#9;lf&#10;cr&#13; \xC3\xA9"},
    {"cdata_end", "a]]>b"sv, "a]]&gt;b", "a]]&gt;b", "a]]&gt;b", "a]]&gt;b"},
    {"astral", "smile \xF0\x9F\x98\x80 & more"sv,
     "smile \xF0\x9F\x98\x80 &amp; more", "smile \xF0\x9F\x98\x80 &amp; more",
     "smile \xF0\x9F\x98\x80 &amp; more", "smile \xF0\x9F\x98\x80 &amp; more"},
    {"replacement_char", "a\xEF\xBF\xBD\xEF\xBB\xBF" "b"sv,
     "a\xEF\xBF\xBD\xEF\xBB\xBF" "b", "a\xEF\xBF\xBD\xEF\xBB\xBF" "b",
     "a\xEF\xBF\xBD\xEF\xBB\xBF" "b", "a\xEF\xBF\xBD\xEF\xBB\xBF" "b"},
    {"del_and_c1", "a\x7F\xC2\x85" "b"sv,
     "a\x7F\xC2\x85" "b", "a\x7F\xC2\x85" "b", "a\x7F\xC2\x85" "b", "a\x7F\xC2\x85" "b"},
    // Longer than a word, specials on either side of word boundaries.
    {"long_runs", "0123456789abcdef<0123456789abcde&\"0123456'"sv,
     "0123456789abcdef&lt;0123456789abcde&amp;\"0123456'",
     "0123456789abcdef&lt;0123456789abcde&amp;&quot;0123456'",
     "0123456789abcdef&lt;0123456789abcde&amp;&quot;0123456&apos;",
     "0123456789abcdef&lt;0123456789abcde&amp;&quot;0123456&apos;"},
    {"control", "bell\x07<"sv, "bell\x07&lt;", "bell\x07&lt;", "bell\x07&lt;", "bell\x07&lt;", false},
    {"nul", "a\0b"sv, "a\0b", "a\0b", "a\0b", "a\0b", false},
    {"control_after_a_word", "0123456789\x1F"sv, "0123456789\x1F", "0123456789\x1F", "0123456789\x1F",
     "0123456789\x1F", false},
    {"u_fffe", "x\xEF\xBF\xBEy"sv, "x\xEF\xBF\xBEy", "x\xEF\xBF\xBEy", "x\xEF\xBF\xBEy", "x\xEF\xBF\xBEy", false},
    {"u_ffff", "x\xEF\xBF\xBF"sv, "x\xEF\xBF\xBF", "x\xEF\xBF\xBF", "x\xEF\xBF\xBF", "x\xEF\xBF\xBF", false},
};
// clang-format on

class XmlEscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(XmlEscapeTable, EachModeWritesItsBytes) {
  const EscapeCase& c = GetParam();
  const std::pair<XmlEscape, const char*> modes[] = {
      {XmlEscape::text, c.as_text},
      {XmlEscape::attribute, c.as_attribute},
      {XmlEscape::quoted_text, c.as_quoted_text},
      {XmlEscape::quoted_attribute, c.as_quoted_attribute},
  };
  for (const auto& [mode, expected] : modes) {
    std::string out = "kept:";
    const bool writable = tesra::append_xml_escaped(out, c.text, mode);
    EXPECT_EQ(writable, c.writable) << static_cast<int>(mode);
    // (A C string cannot hold the NUL case's bytes: they are its text.)
    const std::string_view want = std::string_view(c.name) == "nul" ? c.text : std::string_view(expected);
    EXPECT_EQ(out, "kept:" + std::string(want)) << static_cast<int>(mode);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, XmlEscapeTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
