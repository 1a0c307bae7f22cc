#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tesra/interchange.hpp"

namespace {

using namespace tesra::interchange;

std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("tesra-writer-") + name)).string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

InterchangeHeader header(std::optional<std::string> target = "de") {
  InterchangeHeader h;
  h.source_locale = "en";
  h.target_locale = std::move(target);
  return h;
}

InterchangeUnit unit(std::string id, std::string source, std::optional<std::string> target, std::string status) {
  InterchangeUnit u;
  u.unit_id = id;
  u.source = std::move(source);
  u.target = std::move(target);
  u.status = std::move(status);
  u.extensions.emplace_back("unit_id", id);
  return u;
}

std::string write(bool xliff, const InterchangeHeader& h, const std::vector<InterchangeUnit>& units,
                  bool empty_targets = true, std::string_view datatype = "plaintext") {
  const std::string path = temp_path(xliff ? "x.xlf" : "t.tmx");
  {
    InterchangeWriter w = InterchangeWriter::begin(OutputFile::create(path), xliff, h, datatype);
    for (const auto& u : units) w.write_unit(u, empty_targets, h);
    w.finish();
  }
  std::string out = slurp(path);
  std::filesystem::remove(path);
  return out;
}

TEST(InterchangeWriter, GoldenTmx) {
  EXPECT_EQ(write(false, header(), {unit("u1", "Hello", "Hallo", "translated")}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tmx version=\"1.4\"><header creationtool=\"tesra\" "
            "creationtoolversion=\"0.1\" segtype=\"sentence\" o-tmf=\"tesra\" adminlang=\"en\" srclang=\"en\" "
            "datatype=\"text\"></header><body><tu tuid=\"u1\"><prop type=\"x-status\">translated</prop>"
            "<tuv xml:lang=\"en\"><seg>Hello</seg></tuv><tuv xml:lang=\"de\"><seg>Hallo</seg></tuv></tu></body>"
            "</tmx>\n");
}

TEST(InterchangeWriter, GoldenXliff) {
  EXPECT_EQ(write(true, header(), {unit("u1", "Hello", "Hallo", "translated")}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xliff xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" "
            "version=\"1.2\"><file original=\"tesra\" datatype=\"plaintext\" source-language=\"en\" "
            "target-language=\"de\"><header/><body><trans-unit id=\"u1\" xml:space=\"preserve\" approved=\"yes\"><source>Hello</source>"
            "<target state=\"translated\">Hallo</target></trans-unit></body></file></xliff>\n");
}

TEST(InterchangeWriter, HeaderPropsEscapingAndEmptyTexts) {
  InterchangeHeader h = header();
  h.extensions = {{"property.b", "2"}, {"property.a", "1"}, {"property.", "e"}, {"tool_name", ""}};
  InterchangeUnit u = unit("", "&<>\"'\n", "", "unknown");
  u.targets = {{"fr", ""}};
  const std::string out = write(false, h, {u}, false);
  EXPECT_NE(out.find("creationtool=\"\""), std::string::npos);
  EXPECT_NE(out.find("<prop type=\"\">e</prop><prop type=\"a\">1</prop><prop type=\"b\">2</prop></header>"),
            std::string::npos);
  EXPECT_NE(out.find("<tu><tuv xml:lang=\"en\"><seg>&amp;&lt;&gt;&quot;&apos;\n</seg></tuv>"
                     "<tuv xml:lang=\"de\"><seg></seg></tuv></tu>"),
            std::string::npos);
  EXPECT_NE(write(false, h, {u}, true).find("<tuv xml:lang=\"fr\"><seg></seg></tuv>"), std::string::npos);
}

TEST(InterchangeWriter, XliffStatesAndTargetSelection) {
  const std::pair<const char*, const char*> states[] = {{"draft", " state=\"needs-review-translation\""},
                                                        {"rejected", " state=\"needs-translation\""},
                                                        {"Approved", ""},
                                                        {"unknown", ""}};
  for (const auto& [status, attribute] : states) {
    const std::string out = write(true, header(), {unit("a", "s", "t", status)});
    EXPECT_NE(out.find(std::string("<target") + attribute + ">t</target>"), std::string::npos) << status;
  }
  InterchangeUnit u = unit("a", "s", std::nullopt, "new");
  u.targets = {{"fr", "x"}, {"de_de", "y"}};
  EXPECT_NE(write(true, header("de-DE"), {u}).find("<target state=\"new\">y</target>"), std::string::npos);
  u.targets.emplace_back("de-DE", "z");
  EXPECT_THROW(write(true, header("de-DE"), {u}), InterchangeError);
}

TEST(InterchangeWriter, XliffIdsArePresentAndUnique) {
  InterchangeUnit empty = unit("r1", "a", std::nullopt, "unknown");
  empty.extensions = {{"unit_id", ""}};
  InterchangeUnit first = unit("x", "b", std::nullopt, "unknown");
  InterchangeUnit repeat = unit("x#2", "c", std::nullopt, "unknown");
  repeat.extensions = {{"unit_id", "x"}};
  InterchangeUnit clash = unit("x", "d", std::nullopt, "unknown");
  const std::string out = write(true, header(), {empty, first, repeat, clash});
  EXPECT_NE(out.find("<trans-unit id=\"r1\" xml:space=\"preserve\">"), std::string::npos);
  EXPECT_NE(out.find("<trans-unit id=\"x\" xml:space=\"preserve\"><source>b"), std::string::npos);
  EXPECT_NE(out.find("<trans-unit id=\"x#2\" xml:space=\"preserve\"><source>c"), std::string::npos);
  EXPECT_NE(out.find("<trans-unit id=\"x#3\" xml:space=\"preserve\"><source>d"), std::string::npos);
}

TEST(InterchangeWriter, MissingLocalesFail) {
  InterchangeHeader none;
  EXPECT_THROW(write(false, none, {}), InterchangeError);
  EXPECT_THROW(write(true, none, {}), InterchangeError);
  try {
    write(false, header(std::nullopt), {unit("a", "s", "t", "new")});
    FAIL();
  } catch (const InterchangeError& e) {
    EXPECT_STREQ(e.what(), "TMX export requires a locale for the selected target");
  }
}

}  // namespace

namespace {

// A TMX file converted to XLIFF: the XLIFF text, or "declined".
std::string convert_tmx(const std::string& header_attributes, const std::string& body) {
  const std::string source = temp_path("in.tmx");
  const std::string target = temp_path("out.xlf");
  {
    std::ofstream out(source, std::ios::binary);
    out << "<?xml version=\"1.0\"?><tmx version=\"1.4\"><header " << header_attributes
        << " creationtool=\"t\" creationtoolversion=\"1\" datatype=\"plaintext\" segtype=\"sentence\""
           " adminlang=\"en\" o-tmf=\"x\"/><body>"
        << body << "</body></tmx>";
  }
  const auto count = convert_interchange_files(source, target, Format::Tmx, Format::Xliff, std::nullopt,
                                               std::nullopt, ReaderMode::Full, false);
  std::string text = count ? slurp(target) : "declined";
  std::filesystem::remove(source);
  std::filesystem::remove(target);
  return text;
}

const std::string kToolUnit =
    "<tu tuid=\"a\" creationdate=\"20240101T000000Z\" usagecount=\"3\"><prop type=\"x-status\">approved</prop>"
    "<note> first &amp; note </note><prop type=\"x-note\">second</prop><note>  </note>"
    "<tuv xml:lang=\"en\"><seg>One</seg></tuv><tuv xml:lang=\"de\"><seg>Eins</seg></tuv></tu>";

}  // namespace

TEST(InterchangeConversion, TmxUnitsAsToolsWriteThemKeepTheirNotes) {
  const std::string text = convert_tmx("srclang=\"en\"", "<tu tuid=\"s\"><tuv xml:lang=\"en\"><seg>S</seg></tuv></tu>" +
                                                              kToolUnit);
  EXPECT_NE(text.find("target-language=\"de\""), std::string::npos) << text;
  EXPECT_NE(text.find("<trans-unit id=\"s\" xml:space=\"preserve\">\n        <source>S</source>\n"
                      "      </trans-unit>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<target state=\"final\">Eins</target>\n        <note>first &amp; note</note>\n"
                      "        <note>second</note>\n      </trans-unit>"),
            std::string::npos)
      << text;
}

// Inline codes become empty XLIFF codes: bx opens a pair, ex closes one,
// x stands alone; the pair ids are the reader's.
// Codes keep their native content (and kind); a container's content is text.
TEST(InterchangeConversion, TmxInlineCodesBecomeXliffCodes) {
  const std::string text = convert_tmx(
      "srclang=\"en\" tgtlang=\"de\"",
      "<tu tuid=\"a\"><tuv xml:lang=\"en\"><seg>a<bpt i=\"1\" type=\"bold\">&lt;b&gt;</bpt>b<ept i=\"1\">&lt;/b&gt;"
      "</ept><ph type=\"fnote\">x</ph> &amp;</seg></tuv><tuv xml:lang=\"de\"><seg>c<it pos=\"end\">y</it><hi>d</hi>"
      "<ph/></seg></tuv></tu>");
  // A pair's i is its rid, for the way back to read it from.
  EXPECT_NE(text.find("<source>a<bpt id=\"c0\" rid=\"1\" ctype=\"bold\">&lt;b&gt;</bpt>b"
                      "<ept id=\"c1\" rid=\"1\">&lt;/b&gt;</ept><ph id=\"c2\" ctype=\"x-fnote\">x</ph> &amp;</source>"
                      "\n        <target>c<it id=\"c0\" pos=\"close\">y</it><bx id=\"c1\" rid=\"p0\"/>d"
                      "<ex id=\"c2\" rid=\"p0\"/><x id=\"c3\"/></target>"),
            std::string::npos)
      << text;
}

// A second target language: XLIFF gives each its own file, which the host
// writes.
TEST(InterchangeConversion, TmxOfSeveralTargetLanguagesDeclines) {
  EXPECT_EQ(convert_tmx("srclang=\"en\"", kToolUnit + "<tu><tuv xml:lang=\"en\"><seg>b</seg></tuv>"
                                                      "<tuv xml:lang=\"fr\"><seg>c</seg></tuv></tu>"),
            "declined");
}

// A language repeated in a unit: the document keeps its last text.
TEST(InterchangeConversion, TmxRepeatedTargetLanguageKeepsTheLastText) {
  const std::string text = convert_tmx("srclang=\"en\" tgtlang=\"de\"", "<tu><tuv xml:lang=\"en\"><seg>b</seg></tuv>"
                                                                         "<tuv xml:lang=\"de\"><seg>c</seg></tuv>"
                                                                         "<tuv xml:lang=\"de\"><seg>d</seg></tuv></tu>");
  EXPECT_NE(text.find("<source>b</source>\n        <target>d</target>\n"), std::string::npos) << text;
}

// What the document reader leaves to the host declines as well, though the
// conversion keeps nothing of it: a property type or a usage count outside
// ASCII, gettext data in properties.
TEST(InterchangeConversion, TmxPropertiesTheWriterDoesNotShowStillDecline) {
  const std::string starts[] = {
      "<tu tuid=\"a\" usagecount=\"\xd9\xa3\">",  // an Arabic-Indic digit
      "<tu tuid=\"a\"><prop type=\"x-\xc3\xa9\">v</prop>",
      "<tu tuid=\"a\"><prop type=\"x-po-flags\">fuzzy</prop>",
  };
  for (const std::string& start : starts) {
    EXPECT_EQ(convert_tmx("srclang=\"en\"", start + "<tuv xml:lang=\"en\"><seg>b</seg></tuv>"
                                                    "<tuv xml:lang=\"de\"><seg>c</seg></tuv></tu>"),
              "declined")
        << start;
  }
}

// The XLIFF ids are the reader's: a repeated, missing or colliding tuid gets
// the id the writer's own registry would have given it.
TEST(InterchangeConversion, TmxIdsRepeatedMissingOrCollidingStayUnique) {
  const std::string body[] = {
      "<tu tuid=\"a\">", "<tu tuid=\"a\" creationdate=\"1\">", "<tu>", "<tu tuid=\"auto_1\" changeid=\"x\">",
      "<tu tuid=\"\">", "<tu tuid=\"a#1\"><note>n</note>", "<tu tuid=\"a\">", "<tu tuid=\"a#3\" creationid=\"y\">",
  };
  std::string units;
  for (const std::string& start : body) {
    units += start + "<tuv xml:lang=\"en\"><seg>s</seg></tuv><tuv xml:lang=\"de\"><seg>t</seg></tuv></tu>";
  }
  const std::string text = convert_tmx("srclang=\"en\"", units);
  std::vector<std::string> ids;
  for (std::size_t at = text.find("<trans-unit id=\""); at != std::string::npos;
       at = text.find("<trans-unit id=\"", at + 1)) {
    const std::size_t start = at + 16;
    ids.push_back(text.substr(start, text.find('"', start) - start));
  }
  const std::vector<std::string> expected = {"a", "a#2", "auto_0", "auto_1", "auto_1#2", "a#1", "a#3", "a#3#2"};
  EXPECT_EQ(ids, expected) << text;
}
