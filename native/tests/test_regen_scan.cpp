// The regeneration scanner: the places where translations go, by shape.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tesra/engine_error.hpp"
#include "tesra/interchange.hpp"
#include "tesra/regen_scan.hpp"
#include "tesra/xml_pull.hpp"

namespace {

using tesra::interchange::RegenRecord;
using tesra::interchange::RegenScanner;
using tesra::interchange::RegenShape;

// Every record of `xml`, each written as "id|file|language" followed by
// "[label:replaced bytes->before*after]" per spot.
std::string scan(RegenShape shape, const std::string& xml) {
  RegenScanner scanner(std::make_unique<tesra::xml::MemorySource>(xml), shape);
  std::string out;
  for (;;) {
    const std::vector<RegenRecord> batch = scanner.next_records(2);
    if (batch.empty()) break;
    for (const RegenRecord& r : batch) {
      out += r.raw_id + "|" + std::to_string(r.file_index) + "|" + r.language;
      for (const auto& s : r.spots) {
        out += "[" + s.label + ":" + xml.substr(s.start, s.end - s.start) + "->" + s.before + "*" + s.after + "]";
      }
      out += ";";
    }
  }
  return out;
}

struct Case {
  const char* name;
  RegenShape shape;
  const char* xml;
  const char* expected;
};

class RegenScan : public ::testing::TestWithParam<Case> {};

TEST_P(RegenScan, FindsEachPlace) {
  EXPECT_EQ(scan(GetParam().shape, GetParam().xml), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RegenScan,
    ::testing::Values(
        Case{"tmx_variants", RegenShape::Tmx,
             "<tmx><body><tu tuid=\"a&amp;b\"><tuv xml:lang=\"en\"><seg>A<ph/></seg><seg>no</seg></tuv>"
             "<tuv lang=\"fr\" xml:lang=\"\"><seg/></tuv><tuv xml:lang=\"de\"/><note><seg>x</seg></note></tu>"
             "<tu><tuv xml:lang=\"de\"><prop/></tuv></tu></body></tmx>",
             "a&b|0|[en:A<ph/>->*][fr:/>->>*</seg>];|0|;"},
        // Of the variants of one language (however spelt), the last is
        // the one read and the one written; one naming none is kept.
        Case{"tmx_repeated_languages", RegenShape::Tmx,
             "<tmx><body><tu><tuv xml:lang=\"fr-FR\"><seg>1</seg></tuv><tuv><seg>2</seg></tuv>"
             "<tuv xml:lang=\"fr_fr\"><seg>3</seg></tuv><tuv><seg>4</seg></tuv><tuv xml:lang=\"fr-CA\"><seg>5</seg>"
             "</tuv></tu><tu><tuv xml:lang=\"a\"><seg>a</seg></tuv><tuv xml:lang=\"b\"><seg>b</seg></tuv>"
             "<tuv xml:lang=\"c\"><seg>c</seg></tuv><tuv xml:lang=\"d\"><seg>d</seg></tuv><tuv xml:lang=\"e\"><seg>e"
             "</seg></tuv><tuv xml:lang=\"f\"><seg>f</seg></tuv><tuv xml:lang=\"g\"><seg>g</seg></tuv><tuv "
             "xml:lang=\"h\"><seg>h</seg></tuv><tuv xml:lang=\"A\"><seg>A</seg></tuv></tu></body></tmx>",
             "|0|[:2->*][fr_fr:3->*][:4->*][fr-CA:5->*];|0|[b:b->*][c:c->*][d:d->*][e:e->*][f:f->*][g:g->*][h:h->*]"
             "[A:A->*];"},
        Case{"xliff_targets", RegenShape::Xliff1,
             "<xliff><file target-language=\"fr\"><body>"
             "<trans-unit id=\"a\">\n  <source>A</source>\n  <target state='x'>old<g/></target></trans-unit>"
             "<x:trans-unit id=\"b\" xmlns:x=\"u\">\n  <x:source>B</x:source>\n</x:trans-unit>"
             "<trans-unit id=\"c\"> <!--c--><note/></trans-unit><trans-unit id=\"d\"/>"
             "<trans-unit id=\"e\"><target/></trans-unit></body></file>"
             "<file><trans-unit id=\"f\"><source>F</source></trans-unit></file></xliff>",
             "a|0|fr[:old<g/>->*];b|0|fr[:->\n  <x:target>*</x:target>];c|0|fr[:-><target>*</target>];"
             "d|0|fr[:/>->><target>*</target></trans-unit>];e|0|fr[:/>->>*</target>];f|1|[:-><target>*</target>];"},
        Case{"xliff_outside_files", RegenShape::Xliff1, "<xliff><trans-unit id=\"a\"><source/></trans-unit></xliff>",
             "a|-1|[:-><target>*</target>];"},
        Case{"xliff2_segments", RegenShape::Xliff2,
             "<xliff trgLang=\"de\"><file><unit id=\"u\"><segment id=\"s1\"><source>1</source></segment>"
             "<ignorable><source> </source></ignorable><segment><source>2</source><target>z</target></segment>"
             "<segment/></unit></file></xliff>",
             "u|0|de[s1:-><target>*</target>][:z->*][:/>->><target>*</target></segment>];"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(RegenScan, MalformedDocumentsAreXmlErrors) {
  for (const char* xml : {"<tmx><body><tu tuid=\"a\"><tuv>", "<tmx></tmx><tmx/>", "", "<tmx><tu></tux></tmx>"}) {
    EXPECT_THROW(scan(RegenShape::Tmx, xml), tesra::interchange::InterchangeError) << xml;
  }
}

// With the reader beside: each place gets the reader's unit id, and copies of
// one unit in two files (same resource, ids and source) share an identity.
TEST(RegenScan, ReaderBesideGivesIdsAndIdentities) {
  const std::string file = "<file original=\"o\" source-language=\"en\" target-language=\"fr\" datatype=\"x\"><body>"
                           "<trans-unit id=\"a\"><source>A</source></trans-unit>"
                           "<trans-unit id=\"a\"><source>B</source></trans-unit></body></file>";
  const std::string xml = "<xliff version=\"1.2\">" + file + file + "</xliff>";
  auto reader = tesra::interchange::InterchangeReader::open_bytes(
      xml, tesra::interchange::Format::Xliff, std::nullopt, std::nullopt, tesra::interchange::ReaderMode::Text, false);
  RegenScanner scanner(std::make_unique<tesra::xml::MemorySource>(xml), RegenShape::Xliff1, std::move(reader),
                       "apart");
  std::vector<RegenRecord> records = scanner.next_records(10);
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.spots.at(0).unit_id);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_EQ(records[0].spots[0].identity, records[2].spots[0].identity);
  EXPECT_NE(records[0].spots[0].identity, records[1].spots[0].identity);

  // A document the reader reads otherwise than the scan (here: another one).
  const std::string other = "<xliff version=\"1.2\">" + file + "</xliff>";
  auto elsewhere = tesra::interchange::InterchangeReader::open_bytes(
      other, tesra::interchange::Format::Xliff, std::nullopt, std::nullopt, tesra::interchange::ReaderMode::Text,
      false);
  RegenScanner apart(std::make_unique<tesra::xml::MemorySource>(xml), RegenShape::Xliff1, std::move(elsewhere),
                     "apart");
  EXPECT_THROW(apart.next_records(10), tesra::MessageError);
}

// Over many of the reader's batches (read, settled and lined up on threads
// of their own): every place gets the id the reader itself gives its unit,
// repeated ids and ids made for units without one included, in order.
TEST(RegenScan, ReaderBesideGivesTheReadersIdsAcrossBatches) {
  std::string xml = "<xliff version=\"1.2\">";
  for (const char* language : {"fr", "de"}) {
    xml += std::string("<file original=\"o\" source-language=\"en\" target-language=\"") + language +
           "\" datatype=\"x\"><body>";
    for (int n = 0; n < 3000; ++n) {
      const std::string id = n % 7 == 3 ? "" : " id=\"u" + std::to_string(n % 1900) + "\"";
      xml += "<trans-unit" + id + "><source>S" + std::to_string(n) + "</source></trans-unit>";
    }
    xml += "</body></file>";
  }
  xml += "</xliff>";
  const auto open = [&xml] {
    return tesra::interchange::InterchangeReader::open_bytes(xml, tesra::interchange::Format::Xliff, std::nullopt,
                                                            std::nullopt, tesra::interchange::ReaderMode::Text,
                                                            false);
  };
  std::vector<std::string> expected;
  auto reader = open();
  for (;;) {
    auto batch = reader->read_units(700);
    ASSERT_FALSE(batch.error);
    if (batch.units.empty()) break;
    for (auto& unit : batch.units) expected.push_back(unit.unit_id);
  }
  ASSERT_EQ(expected.size(), 6000u);
  RegenScanner scanner(std::make_unique<tesra::xml::MemorySource>(xml), RegenShape::Xliff1, open(), "apart");
  std::vector<std::string> ids;
  for (;;) {
    const std::vector<RegenRecord> batch = scanner.next_records(333);
    if (batch.empty()) break;
    for (const RegenRecord& r : batch) ids.push_back(r.spots.at(0).unit_id);
  }
  EXPECT_EQ(ids, expected);
}

}  // namespace
