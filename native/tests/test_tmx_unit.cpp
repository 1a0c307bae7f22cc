#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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
        // comments and processing instructions an XML parser refuses
        "<tu><!-- a -- b --><tuv xml:lang=\"en\"><seg>a</seg></tuv></tu>",
        "<tu><tuv xml:lang=\"en\"><seg>a<!-- b ---></seg></tuv></tu>",
        "<tu><tuv xml:lang=\"en\"><seg>a<!--\x01--></seg></tuv></tu>",
        "<tu><tuv xml:lang=\"en\"><seg>a<?p \x01?></seg></tuv></tu>",
        "<tu><?XmL x?><tuv xml:lang=\"en\"><seg>a</seg></tuv></tu>",
        "<tu><tuv xml:lang=\"en\"><seg>a<?a:b x?></seg></tuv></tu>",
        // a language twice: the host reader tells of it
        "<tu><tuv xml:lang=\"en\"><seg>a</seg></tuv><tuv xml:lang=\"de\"><seg>b</seg></tuv>"
        "<tuv xml:lang=\"DE\"><seg>c</seg></tuv></tu>",
        "<tu><tuv xml:lang=\"en\"><seg>a</seg></tuv><tuv xml:lang=\"en\"><seg>b</seg></tuv></tu>",
        "<x/>"));

TEST(TmxUnitRecord, AConversionReadsTheLastOfALanguageRepeated) {
  TmxUnitContext keep = context();
  keep.keep_repeated_languages = true;
  DroppedVariants dropped;
  const auto record = tmx_unit_record(
      fragment("<tu><tuv xml:lang=\"en\"><seg>a</seg></tuv><tuv><seg>none</seg></tuv><tuv xml:lang=\"de\"><seg>b"
               "</seg></tuv><tuv xml:lang=\"fr\"><seg>f</seg></tuv><tuv xml:lang=\"DE\"><seg>c</seg></tuv>"
               "<tuv xml:lang=\"de\"><seg>d</seg></tuv></tu>"),
      keep, &dropped);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "a");
  ASSERT_EQ(record->targets.size(), 2u);
  EXPECT_EQ(record->targets[0].first, "de");
  EXPECT_EQ(record->targets[0].second.text, "d");
  // What was left out, for the caller to tell: each language once.
  EXPECT_TRUE(dropped.unlabelled);
  EXPECT_EQ(dropped.repeated, std::vector<std::string>{"de"});
}

struct RegionCase {
  const char* variants;  // after the source "en"
  const char* wanted;
  const char* target;
};

class Regions : public ::testing::TestWithParam<RegionCase> {};

// The asked locale wins over another region of its language wherever it
// stands; without it, the last other region is read.
TEST_P(Regions, TheAskedLocaleWins) {
  TmxUnitContext asked = context();
  asked.target_locale = GetParam().wanted;
  asked.requested_target = true;
  const auto record = tmx_unit_record(
      fragment(std::string("<tu><tuv xml:lang=\"en-GB\"><seg>gb</seg></tuv><tuv xml:lang=\"EN\"><seg>en</seg></tuv>"
                           "<tuv xml:lang=\"en-US\"><seg>us</seg></tuv>") + GetParam().variants + "</tu>"),
      asked);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "en");
  EXPECT_EQ(record->target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    TmxUnitRecord, Regions,
    ::testing::Values(
        RegionCase{"<tuv xml:lang=\"fr\"><seg>fr</seg></tuv><tuv xml:lang=\"fr-CA\"><seg>ca</seg></tuv>", "fr", "fr"},
        RegionCase{"<tuv xml:lang=\"fr-CA\"><seg>ca</seg></tuv><tuv xml:lang=\"FR\"><seg>fr</seg></tuv>", "fr", "fr"},
        RegionCase{"<tuv xml:lang=\"fr-CA\"><seg>ca</seg></tuv><tuv xml:lang=\"fr-BE\"><seg>be</seg></tuv>", "fr", "be"},
        RegionCase{"<tuv xml:lang=\"fr-CA\"><seg>ca</seg></tuv><tuv xml:lang=\"fr\"><seg>fr</seg></tuv>", "fr-CA",
                   "ca"}));

TEST(TmxUnitRecord, DeepNestingIsLeftToTheHost) {
  std::string seg;
  for (int i = 0; i < 300; ++i) seg += "<hi>";
  for (int i = 0; i < 300; ++i) seg += "</hi>";
  EXPECT_FALSE(tmx_unit_record(fragment("<tu><tuv xml:lang=\"en\"><seg>" + seg + "</seg></tuv></tu>"), context()));
}

}  // namespace

namespace {

// Reads `document` twice, with and without building complex units as they
// are read: the built record of each complex unit must be the one read from
// the other reader's fragment, and a unit left to the host keeps its
// fragment. Returns the built units.
std::vector<InterchangeUnit> read_both_ways(const std::string& document, const std::string& path = {}) {
  auto open = [&] {
    return path.empty() ? InterchangeReader::open_bytes(document, Format::Tmx, std::nullopt, std::nullopt,
                                                        ReaderMode::Full, false)
                        : InterchangeReader::open(path, Format::Tmx, std::nullopt, std::nullopt, ReaderMode::Full,
                                                  false);
  };
  auto plain = open();
  auto built = open();
  // A third reader leaves the units as trees, read once every unit is read.
  auto deferring = open();
  const TmxUnitContext context = tmx_unit_context(plain->header(), ReaderMode::Full, false, std::nullopt);
  built->build_tmx_records(false);
  deferring->build_tmx_records(false, false, true);
  std::vector<InterchangeUnit> out;
  std::vector<std::pair<InterchangeUnit, std::optional<tesra::UnitRecord>>> deferred;
  for (;;) {
    InterchangeBatch a = plain->read_units(3);
    InterchangeBatch b = built->read_units(3);
    InterchangeBatch c = deferring->read_units(3);
    EXPECT_FALSE(a.error || b.error || c.error);
    EXPECT_EQ(a.units.size(), b.units.size());
    EXPECT_EQ(a.units.size(), c.units.size());
    if (a.error || b.error || c.error || a.units.size() != b.units.size() || a.units.size() != c.units.size() ||
        a.units.empty()) {
      break;
    }
    for (std::size_t i = 0; i < a.units.size(); ++i) {
      const InterchangeUnit& x = a.units[i];
      InterchangeUnit& y = b.units[i];
      InterchangeUnit& z = c.units[i];
      EXPECT_EQ(x.unit_id, y.unit_id);
      EXPECT_EQ(x.complex, y.complex);
      const auto expected = x.xml_fragment ? tmx_unit_record(*x.xml_fragment, context) : std::nullopt;
      if (y.tmx_record) {
        EXPECT_FALSE(y.xml_fragment);
        EXPECT_TRUE(expected && *expected == *y.tmx_record) << x.unit_id;
      } else {
        EXPECT_FALSE(expected) << x.unit_id;
        EXPECT_EQ(x.xml_fragment, y.xml_fragment);
      }
      if (z.tmx_deferred) {
        EXPECT_FALSE(z.xml_fragment);
        deferred.emplace_back(std::move(z), expected);
      } else if (z.tmx_record) {  // read before the reader was told to defer
        EXPECT_TRUE(y.tmx_record && *y.tmx_record == *z.tmx_record) << x.unit_id;
      } else {
        EXPECT_EQ(x.xml_fragment, z.xml_fragment) << x.unit_id;
      }
      out.push_back(std::move(y));
    }
  }
  for (const auto& [unit, expected] : deferred) EXPECT_EQ(finish_deferred_tmx_unit(unit), expected) << unit.unit_id;
  return out;
}

std::string tmx(const std::string& body, const std::string& declaration = "") {
  return declaration + "<tmx version=\"1.4\"><header srclang=\"en\" tgtlang=\"de\"/><body>" + body + "</body></tmx>";
}

class BuiltAsRead : public ::testing::TestWithParam<std::string> {};

TEST_P(BuiltAsRead, GivesTheRecordOfTheFragment) {
  const auto units = read_both_ways(tmx(GetParam()));
  EXPECT_FALSE(units.empty());
}

INSTANTIATE_TEST_SUITE_P(
    TmxUnitBuilder, BuiltAsRead,
    ::testing::Values(
        // complex from the start tag on
        "<tu tuid=\"a\" changedate=\"20240101T000000Z\" usagecount=\"3\"><prop type=\"x-project\">p</prop>"
        "<note>n</note><tuv xml:lang=\"en\"><seg>s</seg></tuv><tuv xml:lang=\"de\"><seg>t</seg></tuv></tu>",
        // complex only at an inline code of the second variant
        "<tu tuid=\"a\">\n <tuv xml:lang=\"en\"><seg>a &amp; b&#x41;<![CDATA[<c>]]></seg></tuv>\n"
        " <tuv xml:lang=\"de\"><seg>x<bpt i=\"1\">&lt;b&gt;</bpt>y<ept i=\"1\"/><!-- c -->z</seg></tuv></tu>",
        // line ends and white space in values before the unit turns complex
        "<tu tuid=\"a\"\r\n><tuv xml:lang=\"en\" x=\"a\tb\r\nc\"><seg>a\r\nb\rc</seg></tuv>\r\n"
        "<tuv xml:lang=\"de\"><seg>d\r\n<ph>e\r\nf</ph></seg></tuv></tu>",
        // a variant without a language, a prop inside a variant
        "<tu><tuv><seg>a</seg></tuv><tuv xml:lang=\"en\"><prop type=\"x\">v</prop><seg>b</seg></tuv></tu>",
        // left to the host: PO data, a namespaced code after plain text, a bad attribute value
        "<tu><prop type=\"x-po-msgid\">m</prop><tuv xml:lang=\"en\"><seg>a</seg></tuv></tu>"
        "<tu xmlns:t=\"urn:t\"><tuv xml:lang=\"en\"><seg>a<t:ph/></seg></tuv></tu>"
        "<tu><tuv xml:lang=\"en\"><seg>a<ph x=\"&#1;\"/></seg></tuv></tu>"
        "<tu tuid=\"b\"><tuv xml:lang=\"en\"><seg>b<ph/></seg></tuv></tu>",
        // a unit whole in its empty tag, first and later
        "<tu tuid=\"a\" changedate=\"d\"/><tu tuid=\"b\" creationid=\"c\"/>",
        // more nodes than the tree held before: comments among them
        "<tu><tuv xml:lang=\"en\"><seg>a<!--1--><?p 2?><!--3--><!--4--><!--5--><!--6--><!--7--><!--8--><!--9-->"
        "<!--10--><!--11--><!--12--><!--13--><!--14--><!--15--><!--16--><!--17--><!--18--><ph/>b</seg></tuv></tu>"));

TEST(TmxUnitBuilder, TranscodedDocumentsAreBuiltFromTheirCapture) {
  const auto units = read_both_ways(
      tmx("<tu><tuv xml:lang=\"en\"><seg>caf\xE9<ph/></seg></tuv></tu>", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"));
  ASSERT_EQ(units.size(), 1u);
  ASSERT_TRUE(units[0].tmx_record);
  EXPECT_EQ(units[0].tmx_record->source, "caf\xC3\xA9");
}

TEST(TmxUnitBuilder, AUnitAcrossTheReadBufferIsReadFromTheFile) {
  const std::string text(100000, 'x');
  const std::string document = tmx("<tu tuid=\"a\"><tuv xml:lang=\"en\"><seg>" + text + "<ph/>y</seg></tuv></tu>" +
                                   "<tu tuid=\"b\" changeid=\"c\"><tuv xml:lang=\"en\"><seg>" + text + "</seg></tuv></tu>");
  char path[] = "/tmp/tesra-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, document.data(), document.size()), static_cast<ssize_t>(document.size()));
  ::close(fd);
  const auto units = read_both_ways(document, path);
  ::unlink(path);
  ASSERT_EQ(units.size(), 2u);
  ASSERT_TRUE(units[0].tmx_record && units[1].tmx_record);
  EXPECT_EQ(units[0].tmx_record->source, text + "y");
}

}  // namespace
