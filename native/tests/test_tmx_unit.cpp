#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tesra/codecs.hpp"
#include "tesra/interchange.hpp"

namespace {

using namespace tesra::interchange;

TmxUnitContext context() {
  TmxUnitContext c;
  c.source_locale = "en";
  c.target_locale = "de";
  return c;
}

std::string fragment(const std::string& unit) { return "<tesra-fragment>" + unit + "</tesra-fragment>"; }

TEST(TmxUnitRecord, CodesCountPositionsInCharacters) {
  const auto record = tmx_unit_record(
      fragment("<tu tuid=\"a\"><tuv xml:lang=\"en\"><seg>\xC3\xA4<bpt i=\"4\">&lt;b&gt;</bpt>x<ept i=\"4\"/></seg></tuv>"
               "<tuv xml:lang=\"de-de\"><seg>y</seg></tuv></tu>"),
      context());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "\xC3\xA4x");
  ASSERT_TRUE(record->tags);
  const auto& map = record->tags->source_tag_map;
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].second.position, 1);
  EXPECT_EQ(map[0].second.original_text, "<b>");
  EXPECT_EQ(map[1].second.position, 2);
  EXPECT_EQ(map[0].second.pair_id, "p0");
  EXPECT_EQ(map[1].second.pair_id, "p0");
  EXPECT_EQ(tesra::tag_type_name(map[0].second.type), "custom.open");
  ASSERT_EQ(record->targets.size(), 1u);
  EXPECT_EQ(record->targets[0].first, "de-DE");
  EXPECT_EQ(record->extensions, (tesra::TextPairs{{"unit_id", "a"}}));
}

TEST(TmxUnitRecord, LineEndsReadAsLineFeeds) {
  const auto record =
      tmx_unit_record(fragment("<tu tuid=\"a\"><tuv xml:lang=\"en\"><seg>a\r\nb\rc&#13;<ph>x\r\ny</ph></seg></tuv></tu>"),
                      context());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "a\nb\nc\r");
  ASSERT_TRUE(record->tags);
  EXPECT_EQ(record->tags->source_tag_map[0].second.original_text, "x\ny");
}

class Declines : public ::testing::TestWithParam<std::string> {};

TEST_P(Declines, LeavesTheUnitToTheHost) { EXPECT_FALSE(tmx_unit_record(fragment(GetParam()), context())); }

INSTANTIATE_TEST_SUITE_P(
    TmxUnitRecord, Declines,
    ::testing::Values(
        "<tu><prop type=\"x-po-msgid\">m</prop><tuv xml:lang=\"en\"><seg>a</seg></tuv></tu>",
        "<tu xmlns:t=\"urn:t\"><tuv xml:lang=\"en\"><seg>a<t:ph/></seg></tuv></tu>",
        "<tu><tuv xml:lang=\"en\"><seg>a<ph t:x=\"1\"/></seg></tuv></tu>",
        "<tu><note>\xC2\xA0n</note><tuv xml:lang=\"en\"><seg>a</seg></tuv></tu>",
        "<tu><tuv xml:lang=\"en\"><seg>a<ph x=\"&#1;\"/></seg></tuv></tu>",
        "<tu usagecount=\"\xD9\xA1\"><tuv xml:lang=\"en\"><seg>a</seg></tuv></tu>",
        "<x/>"));

TEST(TmxUnitRecord, DeepNestingIsLeftToTheHost) {
  std::string seg;
  for (int i = 0; i < 300; ++i) seg += "<hi>";
  for (int i = 0; i < 300; ++i) seg += "</hi>";
  EXPECT_FALSE(tmx_unit_record(fragment("<tu><tuv xml:lang=\"en\"><seg>" + seg + "</seg></tuv></tu>"), context()));
}

}  // namespace
