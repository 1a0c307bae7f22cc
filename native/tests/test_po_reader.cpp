// PO reading: the entry parser, the header and the mapping of entries to units.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tesra/po.hpp"
#include "test_text_support.hpp"

namespace tesra::po {
namespace {

using tesra::text::testing::TempPath;

std::vector<PoEntry> read_entries(const std::string& bytes, std::string* error = nullptr) {
  TempPath file(bytes);
  PoLexer lexer(file.path);
  std::vector<PoEntry> out;
  try {
    while (auto e = read_next_po_entry(lexer)) out.push_back(std::move(*e));
  } catch (const MessageError& e) {
    if (error == nullptr) throw;
    std::string text = e.what();
    // Replace the temporary path with a fixed name.
    if (text.compare(0, file.path.size(), file.path) == 0) text = "F" + text.substr(file.path.size());
    *error = text;
  }
  return out;
}

std::string error_of(const std::string& bytes) {
  std::string error;
  read_entries(bytes, &error);
  return error;
}

// ------------------------------------------------------------ strings

struct StringCase {
  const char* literal;
  const char* decoded;  // nullptr: an error is expected
  const char* error;
};

class PoStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(PoStringTest, DecodesOrFails) {
  const StringCase& c = GetParam();
  if (c.decoded != nullptr) {
    EXPECT_EQ(parse_po_string(c.literal, "F", 3), c.decoded);
  } else {
    try {
      parse_po_string(c.literal, "F", 3);
      FAIL() << "no error for " << c.literal;
    } catch (const MessageError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, PoStringTest,
    ::testing::Values(
        StringCase{R"("plain")", "plain", nullptr},
        StringCase{R"("\"\\\a\b\f\n\r\t\v")", "\"\\\a\b\f\n\r\t\v", nullptr},
        StringCase{R"("a\x41g")", "aAg", nullptr},
        StringCase{R"("\101")", "A", nullptr},
        StringCase{R"("\1234")", "S4", nullptr},
        // Numeric escapes are bytes of the UTF-8 text.
        StringCase{R"("\303\251")", "\xC3\xA9", nullptr},
        StringCase{R"("\xC3\xa9!")", "\xC3\xA9!", nullptr},
        StringCase{R"("\351")", nullptr, "F:3: PO escapes do not form valid UTF-8"},
        StringCase{R"("\777")", nullptr, R"(F:3: PO escape is not one byte: "\\777")"},
        StringCase{R"("\x41b")", nullptr, R"(F:3: PO escape is not one byte: "\\x41b")"},
        StringCase{R"("\x100000000000")", nullptr, R"(F:3: PO escape is not one byte: "\\x100000000000")"},
        // Only the escapes of the format exist; a misspelt one is refused.
        StringCase{R"("\q")", nullptr, R"(F:3: invalid PO escape: "\\q")"},
        StringCase{R"("\u00e9")", nullptr, R"(F:3: invalid PO escape: "\\u")"},
        StringCase{R"("\é")", nullptr, R"(F:3: invalid PO escape: "\\é")"},
        StringCase{R"("\xg")", nullptr, "F:3: PO hexadecimal escape has no digits"},
        StringCase{R"("ab\)", nullptr, "F:3: PO string ends with an escape prefix"},
        // Literals: white space after the closing quote is allowed, literals
        // on one line are joined, anything else after the quote is refused.
        StringCase{"\"x\" \t", "x", nullptr},
        StringCase{R"("a" "b"  "c")", "abc", nullptr},
        StringCase{R"("a"b")", nullptr, R"(F:3: invalid PO string literal: "\"a\"b\"")"},
        StringCase{R"("ab\")", nullptr, R"(F:3: invalid PO string literal: "\"ab\\\"")"},
        StringCase{R"(")", nullptr, "F:3: invalid PO string literal: \"\\\"\""}));

TEST(PoReferences, SplitAtLastColonWhenDigitsFollow) {
  const auto refs = parse_po_references("docs/page.txt:10 D:\\dir\\page.txt:7  page.txt: a:b page.txt");
  const std::vector<PoReference> expected = {
      {"docs/page.txt", "10"}, {"D:\\dir\\page.txt", "7"}, {"page.txt", ""}, {"a:b", ""}, {"page.txt", ""}};
  EXPECT_EQ(refs, expected);
}

TEST(PoKeyword, NeedsWhiteSpaceOrTheLineEndAfterTheKeyword) {
  EXPECT_EQ(match_po_keyword("msgid\t\"x\"", "msgid"), std::optional<std::string_view>("\"x\""));
  EXPECT_EQ(match_po_keyword("msgid\xE3\x80\x80\"x\"", "msgid"), std::optional<std::string_view>("\"x\""));
  EXPECT_FALSE(match_po_keyword("msgid\"x\"", "msgid"));
  // Alone on its line, the keyword's string follows on the next.
  EXPECT_EQ(match_po_keyword("msgid", "msgid"), std::optional<std::string_view>(""));
}

// ------------------------------------------------------------ lines and entries

TEST(PoLexer, ReadsEveryLineKind) {
  const auto entries = read_entries(
      "\xEF\xBB\xBF# translator\r\n"
      "#\n"
      "#. extracted\n"
      "#: a.c:1 b.c\n"
      "#, fuzzy, c-format,,\n"
      "#| msgid \"old\"\n"
      "msgctxt \"ctx\"\n"
      "msgid \"one\"\n"
      "  \" more\"  \n"
      "msgid_plural \"many\"\n"
      "msgstr[0] \"eins\"\n"
      "msgstr[1]\"drei\"\n"
      "# between\n"
      "\"!\"\n"
      "\n"
      "#~ msgid \"gone\"\n"
      "#~ msgstr \"weg\"\n"
      "#~ | ignored previous\n"
      "#~ #, fuzzy\n"
      "#~\n"
      "#~ whatever\n");
  ASSERT_EQ(entries.size(), 2u);
  const PoEntry& e = entries[0];
  EXPECT_EQ(e.translator_comments, (std::vector<std::string>{"translator", "", "between"}));
  EXPECT_EQ(e.extracted_comments, std::vector<std::string>{"extracted"});
  EXPECT_EQ(e.references, (std::vector<PoReference>{{"a.c", "1"}, {"b.c", ""}}));
  EXPECT_EQ(e.flags, (std::vector<std::string>{"fuzzy", "c-format"}));
  EXPECT_EQ(e.previous, std::vector<std::string>{"msgid \"old\""});
  EXPECT_EQ(e.msgctxt, "ctx");
  EXPECT_EQ(e.msgid, "one more");
  EXPECT_EQ(e.msgid_line, 8u);
  EXPECT_EQ(e.msgid_plural, "many");
  EXPECT_EQ(e.msgstr_plural, (std::map<std::uint32_t, std::string>{{0, "eins"}, {1, "drei!"}}));
  EXPECT_FALSE(e.obsolete);
  const PoEntry& g = entries[1];
  EXPECT_TRUE(g.obsolete);
  EXPECT_EQ(g.msgid, "gone");
  EXPECT_EQ(g.msgstr, "weg");
  EXPECT_EQ(g.flags, std::vector<std::string>{"fuzzy"});
}

TEST(PoLexer, DropsBlocksWithoutMsgidAndKeepsTheLastEntryAtEof) {
  const auto entries = read_entries(
      "# lonely comment\n\n"
      "# another\n\n\n"
      "msgid \"\"\nmsgstr \"header\"\n\n"
      "msgid \"last\"\nmsgstr \"t\"");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msgid, "");
  EXPECT_EQ(entries[0].msgid_line, 6u);
  EXPECT_EQ(entries[0].translator_comments, std::vector<std::string>{});
  EXPECT_EQ(entries[1].msgid, "last");
  EXPECT_TRUE(read_entries("").empty());
  EXPECT_TRUE(read_entries("# only\n\n#. comments\n").empty());
}

// Entries that follow each other without a blank line stay apart; comments
// between them go with the entry they precede.
TEST(PoLexer, MsgidAfterMsgstrStartsANewEntry) {
  const auto entries = read_entries(
      "#. first\n"
      "msgid \"a\"\n"
      "msgstr \"A\"\n"
      "\"A2\"\n"
      "#. second\n"
      "#, fuzzy\n"
      "msgctxt \"k\"\n"
      "msgid \"b\"\n"
      "msgstr \"B\"\n"
      "#~ msgid \"c\"\n"
      "#~ msgstr \"C\"\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].msgid, "a");
  EXPECT_EQ(entries[0].msgstr, "AA2");
  EXPECT_EQ(entries[0].extracted_comments, std::vector<std::string>{"first"});
  EXPECT_TRUE(entries[0].flags.empty());
  EXPECT_EQ(entries[1].msgctxt, "k");
  EXPECT_EQ(entries[1].msgid, "b");
  EXPECT_EQ(entries[1].extracted_comments, std::vector<std::string>{"second"});
  EXPECT_EQ(entries[1].flags, std::vector<std::string>{"fuzzy"});
  EXPECT_FALSE(entries[1].obsolete);
  EXPECT_TRUE(entries[2].obsolete);
  EXPECT_EQ(entries[2].msgid, "c");
}

// Line ends: LF, CR LF and a lone CR, mixed in one file, each end a line;
// a CR LF split across two reads of the input is one line end.
TEST(PoLexer, EveryLineEndEndsALine) {
  for (const std::string& text : {std::string("msgid \"a\"\rmsgstr \"x\"\r\rmsgid \"b\"\rmsgstr \"y\"\r"),
                                  std::string("msgid \"a\"\r\nmsgstr \"x\"\r\n\rmsgid \"b\"\nmsgstr \"y\"")}) {
    const auto entries = read_entries(text);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].msgstr, "x");
    EXPECT_EQ(entries[1].msgid, "b");
    EXPECT_EQ(entries[1].msgid_line, 4u);
  }
  const std::string first = "#" + std::string(kPoInputBuffer - 2, 'c') + "\r";
  ASSERT_EQ(first.size(), kPoInputBuffer);
  const auto entries = read_entries(first + "\nmsgid \"a\"\nmsgstr \"\"\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msgid_line, 2u);
  EXPECT_EQ(entries[0].translator_comments.size(), 1u);
}

// White space after a literal, blank lines inside a message and several
// literals on one line read as gettext reads them.
TEST(PoLexer, LenientWhereCompilersAre) {
  const auto entries = read_entries("msgctxt \"c\" \t\n\nmsgid \"a\" \"b\"  \n\nmsgstr \"x\"\t\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msgctxt, "c");
  EXPECT_EQ(entries[0].msgid, "ab");
  EXPECT_EQ(entries[0].msgstr, "x");
}

TEST(PoLexer, KeywordWithItsStringOnTheLinesBelow) {
  const auto entries = read_entries(
      "msgctxt\n\"c\"\nmsgid\n\"a\"\nmsgid_plural \n\n\"as\"\nmsgstr[0]\n\"b\" \"1\"\n\"2\"\nmsgstr[1]\n\"bs\"\n\n"
      "msgid \"x\"\nmsgstr\n\"y\"\n\n"
      "#~ msgid \"o\"\n#~ msgstr\n#~ \"p\"\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].msgctxt, "c");
  EXPECT_EQ(entries[0].msgid, "a");
  EXPECT_EQ(entries[0].msgid_plural, "as");
  EXPECT_EQ(entries[0].msgstr_plural, (std::map<std::uint32_t, std::string>{{0, "b12"}, {1, "bs"}}));
  EXPECT_EQ(entries[1].msgstr, "y");
  EXPECT_TRUE(entries[2].obsolete);
  EXPECT_EQ(entries[2].msgstr, "p");
}

struct GrammarCase {
  std::string input;
  std::string error;
};

class PoGrammarTest : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(PoGrammarTest, RefusesWithTheLine) { EXPECT_EQ(error_of(GetParam().input), GetParam().error); }

// Keywords out of their order would overwrite or drop text; a message cut
// short (a truncated file) has no msgstr.
INSTANTIATE_TEST_SUITE_P(
    Keywords, PoGrammarTest,
    ::testing::Values(
        GrammarCase{"msgid \"a\"\nmsgid \"b\"\nmsgstr \"x\"\n", "F:1: PO message has no msgstr"},
        GrammarCase{"msgid \"a\"\nmsgstr \"x\"\nmsgstr \"y\"\n", "F:3: PO msgstr repeated in one message"},
        GrammarCase{"msgctxt \"a\"\nmsgctxt \"b\"\nmsgid \"c\"\n", "F:2: PO msgctxt repeated in one message"},
        GrammarCase{"msgid \"a\"\nmsgctxt \"b\"\nmsgstr \"x\"\n", "F:2: PO msgctxt after msgid"},
        GrammarCase{"msgid \"a\"\nmsgstr[0] \"x\"\n", "F:2: PO msgstr[0] without msgid_plural"},
        GrammarCase{"msgid \"a\"\nmsgid_plural \"b\"\nmsgstr \"x\"\n",
                    "F:3: PO msgstr without an index after msgid_plural"},
        GrammarCase{"msgid \"a\"\nmsgid_plural \"b\"\nmsgstr[0] \"x\"\nmsgstr[0] \"y\"\n",
                    "F:4: PO msgstr[0] repeated in one message"},
        GrammarCase{"msgid \"a\"\nmsgid_plural \"b\"\nmsgstr[1] \"x\"\n",
                    "F:3: PO msgstr[1] out of order; msgstr[0] expected"},
        GrammarCase{"msgid \"a\"\nmsgid_plural \"b\"\nmsgstr[0] \"x\"\nmsgstr[2] \"y\"\n",
                    "F:4: PO msgstr[2] out of order; msgstr[1] expected"},
        GrammarCase{"msgid \"a\"\nmsgid_plural \"b\"\nmsgid_plural \"c\"\n",
                    "F:3: PO msgid_plural repeated in one message"},
        GrammarCase{"msgid \"a\"\nmsgstr \"x\"\nmsgid_plural \"b\"\n", "F:3: PO msgid_plural after msgstr"},
        GrammarCase{"msgstr \"x\"\n", "F:1: PO msgstr before msgid"},
        GrammarCase{"msgid_plural \"x\"\n", "F:1: PO msgid_plural before msgid"},
        GrammarCase{"# c\nmsgid \"a\"\n", "F:2: PO message has no msgstr"},
        GrammarCase{"msgid \"a\"\nmsgid_plural \"b\"\n\n", "F:1: PO message has no msgstr"},
        GrammarCase{"msgid \"a\"\nmsgstr \"\"\n\nmsgctxt \"c\"\n", "F:4: PO msgctxt has no msgid"},
        GrammarCase{"msgid \"a\"\nmsgstr \"\"\n\nmsgid \"b", "F:4: invalid PO string literal: \"\\\"b\""},
        // A keyword alone on its line needs its string before anything else.
        GrammarCase{"msgid \"a\"\nmsgstr\nmsgid \"b\"\nmsgstr \"\"\n", "F:2: PO msgstr has no string"},
        GrammarCase{"msgid \"a\"\nmsgid_plural \"b\"\nmsgstr[0]\n# c\n\"x\"\n", "F:3: PO msgstr[0] has no string"},
        GrammarCase{"msgid\n\n", "F:1: PO msgid has no string"}));

struct LineErrorCase {
  std::string input;
  std::string error;
};

class PoLineErrorTest : public ::testing::TestWithParam<LineErrorCase> {};

TEST_P(PoLineErrorTest, Fails) { EXPECT_EQ(error_of(GetParam().input), GetParam().error); }

INSTANTIATE_TEST_SUITE_P(
    Lines, PoLineErrorTest,
    ::testing::Values(
        LineErrorCase{"msgid \"a\"\nmsgstr \"b\"\xC3\n",
                      "F:2: PO input is not valid UTF-8: incomplete utf-8 byte sequence from index 10"},
        LineErrorCase{"msgid \"\xE2\x28\xA1\"\n",
                      "F:1: PO input is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 7"},
        LineErrorCase{"msgid \"\xF0\x9F\x98\x21\"\n",
                      "F:1: PO input is not valid UTF-8: invalid utf-8 sequence of 3 bytes from index 7"},
        LineErrorCase{"\"x\"\n", "F:1: PO continuation appears before a field"},
        LineErrorCase{"msgid\"x\"\n", "F:1: unsupported PO syntax: \"msgid\\\"x\\\"\""},
        LineErrorCase{" msgid \"x\"\n", "F:1: unsupported PO syntax: \" msgid \\\"x\\\"\""},
        LineErrorCase{"msgid \"a\"\nmsgstr[] \"x\"\n", "F:2: unsupported PO syntax: \"msgstr[] \\\"x\\\"\""},
        LineErrorCase{"msgid \"a\"\nmsgstr[-1] \"x\"\n",
                      "F:2: unsupported PO syntax: \"msgstr[-1] \\\"x\\\"\""},
        LineErrorCase{"msgid \"a\"\nmsgstr[4294967296] \"x\"\n",
                      "F:2: unsupported PO syntax: \"msgstr[4294967296] \\\"x\\\"\""},
        LineErrorCase{"msgid \"a\"\n\n\xEF\xBB\xBFmsgid \"b\"\n",
                      "F:3: unsupported PO syntax: \"\xEF\xBB\xBFmsgid \\\"b\\\"\""},
        LineErrorCase{"msgid \"a\tb\x01\"\nbad\n", "F:2: unsupported PO syntax: \"bad\""},
        // A long line is shown clipped.
        LineErrorCase{std::string(300, 'x') + "\n",
                      "F:1: unsupported PO syntax: \"" + std::string(200, 'x') + "\"... (300 bytes)"}));

TEST(PoLexer, LineLimitAtNAndNPlusOne) {
  const std::string fits(kPoMaxLineBytes - 8, 'x');  // msgid "…" is the limit exactly
  const std::string ok = "msgid \"" + fits + "\"\r\nmsgstr \"\"\n";
  ASSERT_EQ(("msgid \"" + fits + "\"").size(), kPoMaxLineBytes);
  const auto entries = read_entries(ok);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msgid.size(), fits.size());
  EXPECT_EQ(error_of("msgid \"" + fits + "x\"\r\n"),
            "F:1: PO physical line exceeds the 1048576-byte content limit");
}

TEST(PoLexer, EntryLimitAtNAndNPlusOne) {
  // Sixteen lines of 1 MiB (line feed included) make exactly the limit.
  const std::string line = "# " + std::string(kPoMaxLineBytes - 3, 'c') + "\n";
  std::string at_limit;
  for (int i = 0; i < 14; ++i) at_limit += line;
  at_limit += "msgid \"" + std::string(kPoMaxLineBytes - 9, 'x') + "\"\n";
  at_limit += "msgstr \"" + std::string(kPoMaxLineBytes - 10, 'y') + "\"\n";
  ASSERT_EQ(at_limit.size(), kPoMaxEntryBytes);
  EXPECT_EQ(read_entries(at_limit + "\n").size(), 1u);
  EXPECT_EQ(error_of(at_limit + "\"y\"\n"),
            "F:17: PO entry starting on line 1 exceeds the 16777216-byte cumulative raw-input limit");
}

// ------------------------------------------------------------ header

struct HeaderFixture {
  TempPath file;
  std::unique_ptr<PoReaderState> state;
  HeaderFixture(const std::string& bytes, PoMode mode,
                std::optional<std::string> source = std::nullopt,
                std::optional<std::string> target = std::nullopt)
      : file(bytes), state(read_po_header(file.path, source, target, mode)) {}
  std::optional<std::string> ext(const std::string& key) const {
    for (const auto& [k, v] : state->header.extensions) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
};

const char* const kHeader =
    "# first\n"
    "# second\n"
    "#, fuzzy\n"
    "msgid \"\"\n"
    "msgstr \"\"\n"
    "\"Language: pt_BR\\n\"\n"
    "\"no colon line\\n\"\n"
    "\": empty key\\n\"\n"
    "\"X-Generator: Tool 1\\n\"\n"
    "\"Language: fr\\n\"\n"
    "\"Plural-Forms: nplurals=2; plural=(n > 1);\\n\"\n"
    "\n"
    "msgid \"a\"\nmsgstr \"b\"\n";

TEST(PoHeader, MetadataCommentsAndLocales) {
  HeaderFixture h(kHeader, PoMode::Gettext);
  // A field given twice counts with its first value, as the checker and
  // the C runtime take it.
  const TextPairs expected = {{"Language", "pt_BR"}, {"", "empty key"}, {"X-Generator", "Tool 1"},
                              {"Plural-Forms", "nplurals=2; plural=(n > 1);"}};
  EXPECT_EQ(h.state->metadata, expected);
  // The catalogue's code in canonical form; its metadata as written.
  EXPECT_EQ(h.state->header.target_locale, "pt-BR");
  EXPECT_EQ(h.state->header.target_language, "pt");
  EXPECT_EQ(h.state->header.target_locales, std::vector<std::string>{"pt-BR"});
  EXPECT_EQ(h.state->header.export_origin, "Tool 1");
  EXPECT_EQ(h.ext("po_metadata_json"),
            R"({"":"empty key","Language":"pt_BR","Plural-Forms":"nplurals=2; plural=(n > 1);","X-Generator":"Tool 1"})");
  EXPECT_EQ(h.ext("po_header_translator_comments"), "first\nsecond");
  EXPECT_EQ(h.ext("po_header_flags"), "fuzzy");
  EXPECT_EQ(h.ext("input_format"), "po");
  EXPECT_EQ(h.ext("po_import_mode"), "gettext");
  EXPECT_EQ(po_plural_forms_nplurals(h.state->metadata), 2u);
}

TEST(PoHeader, ModesDecideTheLocales) {
  HeaderFixture source(kHeader, PoMode::Source, "en", "de");
  EXPECT_EQ(source.state->header.source_locale, "en");
  EXPECT_FALSE(source.state->header.target_locale);
  EXPECT_TRUE(source.state->header.target_locales.empty());
  HeaderFixture tas("msgid \"\"\nmsgstr \"Language: fr\\n\"\n", PoMode::TargetAsSource);
  EXPECT_EQ(tas.state->header.source_locale, "fr");
  EXPECT_EQ(tas.state->header.source_language, "fr");
  EXPECT_FALSE(tas.state->header.target_locale);
}

TEST(PoHeader, EmptyFileAndHeaderlessFirstEntry) {
  HeaderFixture empty("", PoMode::Auto);
  EXPECT_EQ(empty.state->header.extensions,
            (TextPairs{{"input_format", "po"}, {"source_po", empty.file.path}, {"po_import_mode", "gettext"}}));
  HeaderFixture no_header("msgid \"a\"\nmsgstr \"\"\n", PoMode::Gettext);
  ASSERT_TRUE(no_header.state->pending_entry);
  EXPECT_EQ(no_header.state->pending_entry->msgid, "a");
  HeaderFixture empty_msgstr("msgid \"\"\nmsgstr \"\"\n", PoMode::Gettext);
  EXPECT_FALSE(empty_msgstr.ext("po_metadata_json"));
  // An empty msgid with a context is a message, not the header.
  HeaderFixture with_context("msgctxt \"k\"\nmsgid \"\"\nmsgstr \"Language: de\\n\"\n", PoMode::Gettext);
  ASSERT_TRUE(with_context.state->pending_entry);
  EXPECT_FALSE(with_context.state->header.target_locale);
}

TEST(PoHeader, AutoModeFollowsTheExtension) {
  for (const auto& [name, mode] : std::vector<std::pair<std::string, std::string>>{
           {"messages.POT", "source"}, {"messages.pot", "source"}, {"messages.pot.bak", "gettext"},
           {".pot", "gettext"}, {"messages.po", "gettext"}}) {
    TempPath dir;
    ::unlink(dir.path.c_str());
    ASSERT_EQ(::mkdir(dir.path.c_str(), 0700), 0);
    const std::string path = dir.path + "/" + name;
    { std::ofstream(path) << ""; }
    auto state = read_po_header(path, std::nullopt, std::nullopt, PoMode::Auto);
    const auto& extensions = state->header.extensions;
    const auto found = std::find_if(extensions.begin(), extensions.end(),
                                    [](const auto& pair) { return pair.first == "po_import_mode"; });
    ASSERT_NE(found, extensions.end()) << name;
    EXPECT_EQ(found->second, mode) << name;
    ::unlink(path.c_str());
    ::rmdir(dir.path.c_str());
  }
}

TEST(PoHeader, PluralCountParsing) {
  EXPECT_EQ(po_plural_forms_nplurals({{"Plural-Forms", "nplurals=3; plural=n%10==1"}}), 3u);
  EXPECT_EQ(po_plural_forms_nplurals({{"Plural-Forms", "nplurals = +2"}}), 2u);
  EXPECT_EQ(po_plural_forms_nplurals({{"Plural-Forms", "nplurals=x; nplurals=4"}}), 4u);
  // A field given twice counts with its first value.
  EXPECT_EQ(po_plural_forms_nplurals({{"Plural-Forms", "plural=n"}, {"Plural-Forms", "nplurals=2"}}), std::nullopt);
  EXPECT_EQ(po_plural_forms_nplurals({{"Plural-Forms", "nplurals=2"}, {"Plural-Forms", "plural=n"}}), 2u);
}

TEST(PoModes, ParseAndReject) {
  EXPECT_EQ(parse_po_mode("msgid_as_source"), PoMode::Gettext);
  EXPECT_EQ(parse_po_mode("msgid_as_id"), PoMode::TargetAsSource);
  try {
    parse_po_mode("Gettext");
    FAIL();
  } catch (const MessageError& e) {
    EXPECT_STREQ(e.what(),
                 "PO mode must be 'auto', 'gettext', 'source', or 'target_as_source', got \"Gettext\"");
  }
}

// ------------------------------------------------------------ units

UnitBatch read_all_units(const std::string& bytes, PoMode mode, std::size_t batch = 256,
                         std::optional<std::string> target = std::nullopt) {
  TempPath file(bytes);
  auto state = read_po_header(file.path, std::nullopt, target, mode);
  UnitBatch all;
  while (true) {
    PoUnitBatch b = read_po_units(*state, batch);
    EXPECT_LE(b.units.size(), batch);
    for (auto& u : b.units) all.push_back(std::move(u));
    if (b.error) std::rethrow_exception(b.error);
    if (b.units.empty()) break;
  }
  return all;
}

std::vector<std::string> ids_of(const UnitBatch& units) {
  std::vector<std::string> out;
  for (const auto& [id, u] : units) out.push_back(id);
  return out;
}

std::optional<std::string> ext_of(const UnitRecord& u, const std::string& key) {
  for (const auto& [k, v] : u.extensions) {
    if (k == key) return v;
  }
  return std::nullopt;
}

TEST(PoUnits, IdsAreUniqueAndFallBack) {
  const auto units = read_all_units(
      "msgid \"a\"\nmsgstr \"\"\n\n"
      "msgid \"b\"\nmsgstr \"\"\n\n"
      "msgid \"a\"\nmsgstr \"\"\n\n"
      "msgid \"a#2\"\nmsgstr \"\"\n\n"
      "#. ctx comment\nmsgctxt \"c\"\nmsgid \"a\"\nmsgstr \"\"\n\n"
      "msgid \"\\x01\"\nmsgstr \"\"\n\n"
      "#. tesra-unit-id-v1:6869\nmsgid \"z\"\nmsgstr \"\"\n\n"
      "#. tesra-unit-id-v1:686\n#. TESRA-unit-id-v1:6869\n#. tesra-unit-id-v1:6869 \nmsgid \"y\"\nmsgstr \"\"\n\n"
      "#~ msgid \"old\"\n#~ msgstr \"\"\n\n"
      "msgid \"\"\nmsgstr \"second empty\"\n\n"
      "msgid \"w\"\nmsgstr \"\"\n",
      PoMode::Gettext);
  EXPECT_EQ(ids_of(units),
            (std::vector<std::string>{"a", "b", "a#2", "a#2#2", "po-4", "po-5", "hi", "y", "w"}));
  EXPECT_EQ(ext_of(units[4].second, "po_msgctxt"), "c");
  ASSERT_EQ(units[4].second.comments.size(), 1u);
  EXPECT_EQ(units[4].second.comments[0].context_key, "c");
  EXPECT_EQ(units[5].second.source, "\x01");
  EXPECT_EQ(ext_of(units[6].second, "tesra_unit_id"), "hi");
  EXPECT_TRUE(units[6].second.comments.empty());
  EXPECT_EQ(units[7].second.comments.size(), 3u);
  EXPECT_EQ(ext_of(units[8].second, "po_entry_index"), "8");
}

// A marker of the hyphenated form broken after a hyphen (as polib wraps a
// long one) reads whole; comments that merely look so stay comments.
TEST(PoUnits, ABrokenMarkerReadsWhole) {
  const auto units = read_all_units(
      "#. tesra-unit-\n#. id-v1:6869\nmsgid \"z\"\nmsgstr \"\"\n\n"
      "#. tesra-\n#. unit-\n#. id-v1:6a\nmsgid \"y\"\nmsgstr \"\"\n\n"
      "#. tesra-\n#. unit\n#. tesra-unit-\n#. id-v2:61\nmsgid \"x\"\nmsgstr \"\"\n",
      PoMode::Gettext);
  EXPECT_EQ(ids_of(units), (std::vector<std::string>{"hi", "j", "x"}));
  EXPECT_EQ(units[2].second.comments.size(), 4u);
}

TEST(PoUnits, ModesStatusesAndExtensions) {
  const std::string po =
      "# note\n#. dev\n#: a.c:3 b.c\n#, fuzzy, c-format\n#| msgid \"old\"\nmsgid \"x\"\nmsgstr \"X\"\n\n"
      "msgid \"empty\"\nmsgstr \"\"\n";
  const auto g = read_all_units(po, PoMode::Gettext);
  EXPECT_EQ(g[0].second.status, 1);
  EXPECT_EQ(g[0].second.target, "X");
  EXPECT_EQ(g[0].second.extensions,
            (TextPairs{{"po_msgid", "x"}, {"po_entry_index", "0"}, {"flags", "c-format"},
                       {"references", "a.c:3, b.c"}, {"po_previous", "msgid \"old\""}}));
  ASSERT_EQ(g[0].second.comments.size(), 2u);
  EXPECT_EQ(g[0].second.comments[0].extensions, (TextPairs{{"po_comment_kind", "translator"}}));
  EXPECT_EQ(g[0].second.comments[1].extensions, (TextPairs{{"po_comment_kind", "extracted"}}));
  EXPECT_EQ(g[1].second.status, 0);
  EXPECT_FALSE(g[1].second.target);

  const auto s = read_all_units(po, PoMode::Source);
  EXPECT_EQ(s[0].second.status, 0);
  EXPECT_FALSE(s[0].second.target);
  const auto t = read_all_units(po, PoMode::TargetAsSource);
  EXPECT_EQ(t[0].second.source, "X");
  EXPECT_EQ(t[1].second.source, "empty");
  EXPECT_FALSE(t[0].second.target);
}

TEST(PoUnits, PluralFormsAndCategories) {
  const std::string po =
      "msgid \"\"\nmsgstr \"Language: ru\\n\"\n\n"
      "msgid \"file\"\nmsgid_plural \"files\"\nmsgstr[0] \"f0\"\nmsgstr[1] \"f1\"\nmsgstr[2] \"f2\"\nmsgstr[3] \"f3\"\n\n"
      "msgid \"gap\"\nmsgid_plural \"gaps\"\nmsgstr[0] \"\"\nmsgstr[1] \"g1\"\nmsgstr[2] \"g2\"\n";
  const auto units = read_all_units(po, PoMode::Gettext, 1);
  EXPECT_EQ(ids_of(units), (std::vector<std::string>{"file", "file[1]", "file[2]", "file[3]", "gap",
                                                     "gap[1]", "gap[2]"}));
  // No declared count: an entry of at least the language's forms numbers
  // them as the language does, a form past them has no category ("file").
  const std::vector<std::optional<PluralCategoryCode>> cats = {2, 4, 5, std::nullopt, 2, 4, 5};
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(units[i].second.plural);
    EXPECT_EQ(units[i].second.plural->category, cats[i]) << i;
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(units[i].second.plural->variant, "files");
    EXPECT_EQ(ext_of(units[i].second, "gettext_index"), std::to_string(i));
  }
  EXPECT_EQ(units[1].second.source, "files");
  EXPECT_EQ(units[4].second.status, 0);
  EXPECT_FALSE(units[4].second.target);
  EXPECT_EQ(units[5].second.target, "g1");
}

// Category codes: 1 zero, 2 one, 3 two, 4 few, 5 many, 6 other.
struct FormCategoriesCase {
  std::string_view locale;
  std::string_view plural_forms;
  std::optional<std::vector<std::optional<PluralCategoryCode>>> forms;
};

class FormCategoriesTest : public ::testing::TestWithParam<FormCategoriesCase> {};

// A form is the category whose counts it takes under the catalogue's own
// rule, whatever its number.
TEST_P(FormCategoriesTest, EvaluatedOnTheLanguagesCounts) {
  const auto& c = GetParam();
  const auto found = po_form_categories(c.locale, c.plural_forms);
  ASSERT_EQ(found.has_value(), c.forms.has_value()) << c.locale << " " << c.plural_forms;
  if (found) EXPECT_EQ(found->forms, *c.forms) << c.locale << " " << c.plural_forms;
}

constexpr auto kNone = std::nullopt;
INSTANTIATE_TEST_SUITE_P(
    Rules, FormCategoriesTest,
    ::testing::Values(
        FormCategoriesCase{"de", "", std::vector<std::optional<PluralCategoryCode>>{2, 6}},
        FormCategoriesCase{"de_DE", "nplurals=2; plural=(n != 1);", std::vector<std::optional<PluralCategoryCode>>{2, 6}},
        // "many" (millions) joins "other" in the second form.
        FormCategoriesCase{"fr", "nplurals=2; plural=(n > 1);", std::vector<std::optional<PluralCategoryCode>>{2, 6}},
        FormCategoriesCase{"pt_BR", "nplurals=2; plural=(n > 1);", std::vector<std::optional<PluralCategoryCode>>{2, 6}},
        FormCategoriesCase{"fr", "nplurals=3; plural=(n == 0 || n == 1) ? 0 : n != 0 && n % 1000000 == 0 ? 1 : 2;",
                           std::vector<std::optional<PluralCategoryCode>>{2, 5, 6}},
        // "other" first, as many Slovenian catalogues number it.
        FormCategoriesCase{"sl", "nplurals=4; plural=(n%100==1 ? 1 : n%100==2 ? 2 : n%100==3 || n%100==4 ? 3 : 0);",
                           std::vector<std::optional<PluralCategoryCode>>{6, 2, 3, 4}},
        FormCategoriesCase{"sl", "", std::vector<std::optional<PluralCategoryCode>>{2, 3, 4, 6}},
        FormCategoriesCase{"ga", "nplurals=5; plural=n==1 ? 0 : n==2 ? 1 : (n>2 && n<7) ? 2 :(n>6 && n<11) ? 3 : 4;",
                           std::vector<std::optional<PluralCategoryCode>>{2, 3, 4, 5, 6}},
        // A rule that sends 0 ("other") to the form of "few": neither form is one category's own.
        FormCategoriesCase{"ga", "nplurals=5; plural=n==1 ? 0 : n==2 ? 1 : n<7 ? 2 : n<11 ? 3 : 4;",
                           std::vector<std::optional<PluralCategoryCode>>{2, 3, kNone, 5, kNone}},
        FormCategoriesCase{"ga", "nplurals=3; plural=n==1 ? 0 : n==2 ? 1 : 2;",
                           std::vector<std::optional<PluralCategoryCode>>{2, 3, 6}},
        FormCategoriesCase{"ar",
                           "nplurals=6; plural=n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : "
                           "n%100>=11 ? 4 : 5;",
                           std::vector<std::optional<PluralCategoryCode>>{1, 2, 3, 4, 5, 6}},
        FormCategoriesCase{"lt", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && (n%100<10 || n%100>=20) ? 1 : 2);",
                           std::vector<std::optional<PluralCategoryCode>>{2, 4, 6}},
        // A fourth form no whole count reaches.
        FormCategoriesCase{"ru",
                           "nplurals=4; plural=(n % 10 == 1 && n % 100 != 11 ? 0 : n % 10 >= 2 && n % 10 <= 4 && "
                           "(n % 100 < 12 || n % 100 > 14) ? 1 : n % 10 == 0 || (n % 10 >= 5 && n % 10 <= 9) || "
                           "(n % 100 >= 11 && n % 100 <= 14)? 2 : 3);",
                           std::vector<std::optional<PluralCategoryCode>>{2, 4, 5, kNone}},
        // "few" and "many" in one form, without "other": no category of its own.
        FormCategoriesCase{"pl", "nplurals=2; plural=(n != 1);", std::vector<std::optional<PluralCategoryCode>>{2, kNone}},
        // "other" spread over two forms: neither is given it.
        FormCategoriesCase{"en", "nplurals=3; plural=(n==1 ? 0 : n<10 ? 1 : 2);",
                           std::vector<std::optional<PluralCategoryCode>>{2, kNone, kNone}},
        FormCategoriesCase{"en", "nplurals=1; plural=0;", std::vector<std::optional<PluralCategoryCode>>{6}},
        FormCategoriesCase{"xx", "nplurals=2; plural=(n != 1);", std::nullopt},
        FormCategoriesCase{"de", "nplurals=2; plural=(n != 1 ? 2 : 0);", std::nullopt},
        FormCategoriesCase{"de", "nplurals=2; plural=n +;", std::nullopt}));

// (a Plural-Forms value or "@locale" for its language's CLDR rule, a count,
// the form it selects; -1: no rule is read)
struct RuleOnCountsCase {
  std::string_view rule;
  std::int64_t count;
  std::int64_t form;
};

class RuleOnCountsTest : public ::testing::TestWithParam<RuleOnCountsCase> {};

// Two catalogues' rules are compared on the same counts, large ones too,
// each evaluated as gettext evaluates it.
TEST_P(RuleOnCountsTest, SelectsTheFormOfEachSampleCount) {
  const auto& c = GetParam();
  const auto counts = po_form_sample_counts();
  std::optional<PoFormCounts> found;
  if (c.rule.starts_with("@")) {
    const auto language = po_language_rule_on_counts(c.rule.substr(1));
    if (language) found = language->first;
  } else {
    found = po_rule_on_counts(c.rule);
  }
  ASSERT_EQ(found.has_value(), c.form >= 0) << c.rule;
  if (!found) return;
  ASSERT_EQ(found->selected.size(), counts.size());
  const auto at = std::find(counts.begin(), counts.end(), c.count);
  ASSERT_NE(at, counts.end()) << c.count;
  EXPECT_EQ(found->selected[static_cast<std::size_t>(at - counts.begin())], c.form) << c.rule << " " << c.count;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RuleOnCountsTest,
    ::testing::Values(RuleOnCountsCase{"nplurals=2; plural=(n != 1);", 0, 1},
                      RuleOnCountsCase{"nplurals=2; plural=(n > 1);", 0, 0},
                      RuleOnCountsCase{"nplurals=2; plural=(n > 1);", 1000000000, 1},
                      RuleOnCountsCase{"nplurals=3; plural=(n == 0 || n == 1) ? 0 : n % 1000000 == 0 ? 1 : 2;",
                                       1000000, 1},
                      RuleOnCountsCase{"nplurals=3; plural=(n == 0 || n == 1) ? 0 : n % 1000000 == 0 ? 1 : 2;",
                                       1000001, 2},
                      // CLDR's French "one" holds 0, which "n != 1" sends to the plural.
                      RuleOnCountsCase{"@fr", 0, 0}, RuleOnCountsCase{"@pt_BR", 2000000, 1},
                      RuleOnCountsCase{"@sl", 102, 1}, RuleOnCountsCase{"@xx", 1, -1},
                      RuleOnCountsCase{"nplurals=2; plural=n +;", 1, -1},
                      RuleOnCountsCase{"nplurals=2; plural=(n != 1 ? 2 : 0);", 1, -1}));

// The categories of a language's CLDR forms, in CLDR's order.
TEST(LanguageRuleOnCounts, NamesEachFormsCategory) {
  const auto french = po_language_rule_on_counts("fr_CA");
  ASSERT_TRUE(french);
  EXPECT_EQ(french->first.nplurals, 3u);
  EXPECT_EQ(french->second, (std::vector<PluralCategoryCode>{2, 5, 6}));
}

TEST(PoUnits, CatalogueFormCategories) {
  const std::string unreadable = "nplurals=3; plural=n +;";
  using Forms = std::vector<std::optional<PluralCategoryCode>>;
  // A rule that cannot be read: its language's, where the counts agree.
  EXPECT_EQ(po_catalogue_form_categories("ru", &unreadable, 3u), (Forms{2, 4, 5}));
  EXPECT_EQ(po_catalogue_form_categories("ru", &unreadable, 2u), (Forms{2}));
  EXPECT_EQ(po_catalogue_form_categories("ru", nullptr, std::nullopt), (Forms{2, 4, 5}));
  EXPECT_EQ(po_catalogue_form_categories("xx", nullptr, std::nullopt), Forms{});
  // Undeclared: an entry of fewer forms than the language's knows its first form only.
  const Forms ru = {2, 4, 5};
  EXPECT_EQ(po_form_category(ru, false, 0, 2), 2);
  EXPECT_EQ(po_form_category(ru, false, 1, 2), std::nullopt);
  EXPECT_EQ(po_form_category(ru, true, 1, 2), 4);
  EXPECT_EQ(po_form_category(ru, false, 3, 4), std::nullopt);
}

struct ReachedCase {
  std::string_view plural_forms;
  std::optional<std::uint32_t> reached;
};

class PluralFormsReached : public ::testing::TestWithParam<ReachedCase> {};

TEST_P(PluralFormsReached, AsGettextSelects) {
  EXPECT_EQ(po_plural_forms_reached(GetParam().plural_forms), GetParam().reached) << GetParam().plural_forms;
}

INSTANTIATE_TEST_SUITE_P(
    PoUnits, PluralFormsReached,
    ::testing::Values(
        ReachedCase{"nplurals=4; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && "
                    "(n%100<10 || n%100>=20) ? 1 : 2);", 3u},
        ReachedCase{"nplurals=2; plural=n != 1;", 2u},
        ReachedCase{"nplurals=1; plural=0;", 1u},
        ReachedCase{" nplurals = 02 ; plural = ( n != 1 ) ; ", 2u},
        ReachedCase{"plural=n%3;\tnplurals=3;", std::nullopt},  // the expression runs to the last ";"
        // Conditionals group to the right; && and || decide from the left.
        ReachedCase{"nplurals=3; plural=n > 1 ? n > 5 ? 2 : 1 : 0;", 3u},
        ReachedCase{"nplurals=2; plural=n >= 0 || n / 0;", 2u},
        ReachedCase{"nplurals=2; plural=n < 0 && n % 0;", 1u},
        // Floored remainder and quotient: (0-n)%2 is 0 or 1, (0-n)/1000 never below -1000.
        ReachedCase{"nplurals=2; plural=(0 - n) % 2;", 2u},
        ReachedCase{"nplurals=3; plural=-((0 - n - 1) / 1000001) + 0 * -+!n;", 2u},
        ReachedCase{"nplurals=2; plural=1 - 2 - -2 > 0;", 2u},
        // Refused: a count, a selection or a value gettext refuses.
        ReachedCase{"nplurals=2; plural=n;", std::nullopt},
        ReachedCase{"nplurals=2; plural=n == 1 ? 0 : n / 0;", std::nullopt},
        ReachedCase{"nplurals=2; plural=-1;", std::nullopt},
        ReachedCase{"nplurals=33; plural=0;", std::nullopt},
        ReachedCase{"nplurals=+2; plural=0;", std::nullopt},
        ReachedCase{"nplurals=2; plural=n != 1", std::nullopt},
        ReachedCase{"nplurals=2; plural=n != 1; x", std::nullopt},
        ReachedCase{"nplurals=2; plural= ;", std::nullopt},
        ReachedCase{"nplurals=2; plural=n ? 1;", std::nullopt},
        ReachedCase{"nplurals=2; plural=(n;", std::nullopt},
        ReachedCase{"nplurals=2; plural=n 1;", std::nullopt},
        ReachedCase{"nplurals=2; plural=n = 1;", std::nullopt},
        ReachedCase{"nplurals=2; plural=99999999999999999999 % 2;", std::nullopt},
        ReachedCase{"nplurals=2; plural=n != \xd9\xa1;", std::nullopt}));

TEST(PoUnits, ErrorsComeAfterTheUnitsBeforeThem) {
  TempPath file("msgid \"a\"\nmsgstr \"\"\n\nmsgid \"b\"\nmsgstr \"\"\n\nmsgid \"\\q\\\"\n");
  auto state = read_po_header(file.path, std::nullopt, std::nullopt, PoMode::Gettext);
  PoUnitBatch b = read_po_units(*state, 10);
  EXPECT_EQ(b.units.size(), 2u);
  ASSERT_TRUE(b.error);
  EXPECT_FALSE(b.exhausted);
}

TEST(PoUnits, HexIds) {
  EXPECT_EQ(encode_hex_unit_id("abc"), "tesra_unit_id_v1:616263");
  EXPECT_EQ(encode_hex_unit_id("\xC3\xA9"), "tesra_unit_id_v1:c3a9");
  EXPECT_EQ(decode_hex_unit_id("tesra_unit_id_v1:c3a9"), "\xC3\xA9");
  EXPECT_EQ(decode_hex_unit_id("tesra-unit-id-v1:C3A9"), "\xC3\xA9");  // as catalogues were written before
  EXPECT_FALSE(decode_hex_unit_id("tesra_unit-id-v1:c3a9"));
  EXPECT_FALSE(decode_hex_unit_id("tesra-unit-id-v1:"));
  EXPECT_FALSE(decode_hex_unit_id("tesra-unit-id-v1:c3"));   // not UTF-8
  EXPECT_FALSE(decode_hex_unit_id("tesra-unit-id-v1:01"));   // not an XML character
  EXPECT_FALSE(decode_hex_unit_id("tesra-unit-id-v1:6g"));
}

}  // namespace
}  // namespace tesra::po

namespace tesra::po {
namespace {

// Every plural form repeats the entry's texts: a large entry with many forms
// would multiply its size, so it is refused instead.
TEST(PoUnits, EntryThatExpandsTooFarIsRefused) {
  std::string po = "msgid \"a\"\nmsgid_plural \"\"\n";
  const std::string chunk = "\"" + std::string(kPoMaxLineBytes - 4, 'p') + "\"\n";
  for (int i = 0; i < 6; ++i) po += chunk;  // a plural text of about 6 MiB
  for (int i = 0; i < 24; ++i) po += "msgstr[" + std::to_string(i) + "] \"\"\n";
  TempPath file(po);
  auto state = read_po_header(file.path, std::nullopt, std::nullopt, PoMode::Gettext);
  PoUnitBatch b = read_po_units(*state, 256);
  ASSERT_TRUE(b.error);
  try {
    std::rethrow_exception(b.error);
  } catch (const MessageError& e) {
    EXPECT_EQ(std::string(e.what()), file.path + ":1: PO entry with 24 plural forms expands to more than 268435456 bytes of unit data");
  }
  // Fewer forms of the same entry are read.
  std::string fewer = po.substr(0, po.find("msgstr[6]"));
  EXPECT_EQ(read_all_units(fewer, PoMode::Gettext).size(), 6u);
}

}  // namespace
}  // namespace tesra::po
