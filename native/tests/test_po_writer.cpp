// PO writing: units regrouped into entries, the header block and the exact
// bytes of the writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tesra/po.hpp"
#include "tesra/po_interchange.hpp"
#include "tesra/text_format.hpp"
#include "test_text_support.hpp"

namespace tesra::po {
namespace {

using tesra::text::testing::TempPath;

UnitRecord unit(std::string source, std::optional<std::string> target = std::nullopt,
                TextPairs extensions = {}) {
  UnitRecord u;
  u.source = std::move(source);
  u.target = std::move(target);
  u.extensions = std::move(extensions);
  return u;
}

UnitRecord plural_unit(std::string source, std::string target, std::string variant) {
  UnitRecord u = unit(std::move(source), std::move(target));
  u.plural = PluralRecord{std::move(variant), std::nullopt, std::nullopt, {}};
  return u;
}

CommentRecord comment(std::string text, std::string kind) {
  CommentRecord c;
  c.context = std::move(text);
  c.extensions = {{"po_comment_kind", std::move(kind)}};
  return c;
}

std::string written(const UnitBatch& units, const ExtensionMap& ext = {},
                    std::optional<std::string> target = std::nullopt, PoMode mode = PoMode::Auto,
                    std::uint64_t* count = nullptr) {
  TempPath out;
  const std::uint64_t n = write_base_po_file(out.path, units, target, ext, mode);
  if (count) *count = n;
  return out.read();
}

const std::string kMinimalHeader =
    "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
    "\"Content-Transfer-Encoding: 8bit\\n\"\n\n";

TEST(PoWriter, EmptyDocumentWritesTheMinimalHeader) {
  std::uint64_t count = 99;
  EXPECT_EQ(written({}, {}, std::nullopt, PoMode::Auto, &count), kMinimalHeader);
  EXPECT_EQ(count, 0u);
}

TEST(PoWriter, HeaderFromExtensions) {
  const ExtensionMap ext = {
      {"po_metadata_json", R"({"Plural-Forms":"nplurals=2; plural=(n != 1);","Language":"fr"})"},
      {"po_header_translator_comments", "one\ntwo"},
      {"po_header_extracted_comments", ""},
      {"po_header_flags", "fuzzy\n"},
      {"po_header_previous", "old"}};
  EXPECT_EQ(written({}, ext, "pt_BR"),
            "# one\n# two\n#. \n#, fuzzy, \n#| old\nmsgid \"\"\nmsgstr \"\"\n"
            "\"Language: pt_BR\\n\"\n\"Plural-Forms: nplurals=2; plural=(n != 1);\\n\"\n"
            "\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Content-Transfer-Encoding: 8bit\\n\"\n\n");
  EXPECT_THROW(written({}, {{"po_metadata_json", "[1]"}}), MessageError);
  try {
    written({}, {{"po_metadata_json", R"({"a":1})"}});
  } catch (const MessageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("invalid po_metadata_json extension: ", 0), 0u);
  }
}

// A line break inside a header key or value would start fields of its own
// (another charset); every run of them is written as one space.
TEST(PoWriter, HeaderFieldsStayOnTheirLine) {
  const ExtensionMap ext = {{"po_metadata_json",
                             R"({"X-Generator":"Foo\nContent-Type: text/plain; charset=ISO-8859-1\r\n","A\u2028B":"x\u0085\u2029y"})"}};
  EXPECT_EQ(written({}, ext),
            "msgid \"\"\nmsgstr \"\"\n\"A B: x y\\n\"\n"
            "\"X-Generator: Foo Content-Type: text/plain; charset=ISO-8859-1 \\n\"\n"
            "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
            "\"Content-Transfer-Encoding: 8bit\\n\"\n\n");
}

TEST(PoWriter, EntryLayoutAndEscapes) {
  UnitRecord u = unit("say \"hi\"", "line\n\ttab \"q\" back\\slash",
                      {{"po_msgid", "say \"hi\""},
                       {"po_entry_index", "0"},
                       {"po_msgctxt", ""},
                       {"flags", "c-format, fuzzy,, no-wrap"},
                       {"references", "a.txt:3, b.txt"},
                       {"po_previous", "msgid \"old\"\n"}});
  u.comments = {comment("two\nlines", "translator"), comment("", "translator"), comment("dev", "extracted")};
  u.status = 1;
  EXPECT_EQ(written({{"say \"hi\"", u}}),
            kMinimalHeader +
                "# two\n# lines\n# \n#. dev\n#: a.txt:3 b.txt\n#, fuzzy, c-format, no-wrap\n"
                "#| msgid \"old\"\n#| \nmsgctxt \"\"\nmsgid \"say \\\"hi\\\"\"\n"
                "msgstr \"line\\n\\ttab \\\"q\\\" back\\\\slash\"\n\n");
}

TEST(PoEntries, PluralUnitsGatherIntoOneEntry) {
  const UnitBatch units = {{"home", plural_unit("home", "Haus", "homes")},
                           {"home[1]", plural_unit("homes", "Häuser", "homes")},
                           {"home[2]", plural_unit("homes", "Häuser", "homes")}};
  const auto entries = build_po_entries(units, std::nullopt, PoMode::Gettext, std::nullopt);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msgid, "home");
  EXPECT_EQ(entries[0].msgid_plural, "homes");
  EXPECT_EQ(entries[0].msgstr_plural.size(), 3u);
  EXPECT_TRUE(entries[0].extracted_comments.empty());

  const UnitBatch shuffled = {units[2], units[0], units[1]};
  const auto again = build_po_entries(shuffled, std::nullopt, PoMode::Gettext, std::nullopt);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].msgid, "homes");
  EXPECT_EQ(again[0].extracted_comments, std::vector<std::string>{encode_hex_unit_id("home")});

  // With two forms declared, a third one is dropped.
  const auto limited = build_po_entries(units, std::nullopt, PoMode::Gettext, 2u);
  EXPECT_EQ(limited[0].msgstr_plural.size(), 2u);
}

struct MarkerCase {
  std::string id;
  UnitRecord unit;
  std::optional<std::string> marker;  // the id the marker records, if any
  std::string msgid;
  std::optional<std::string> msgctxt;
};

class PoMarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(PoMarkerTest, MarkerOnlyWhereTheMsgidCannotRestoreTheId) {
  const MarkerCase& c = GetParam();
  const auto entries = build_po_entries({{c.id, c.unit}}, std::nullopt, PoMode::Gettext, std::nullopt);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msgid, c.msgid);
  EXPECT_EQ(entries[0].msgctxt, c.msgctxt);
  if (c.marker) {
    EXPECT_EQ(entries[0].extracted_comments, std::vector<std::string>{encode_hex_unit_id(*c.marker)});
  } else {
    EXPECT_TRUE(entries[0].extracted_comments.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ids, PoMarkerTest,
    ::testing::Values(
        MarkerCase{"greet", unit("greet", std::nullopt, {{"po_msgid", "greet"}, {"po_entry_index", "4"}}),
                   std::nullopt, "greet", std::nullopt},
        MarkerCase{"greet#2", unit("greet", std::nullopt, {{"po_msgid", "greet"}}), std::nullopt,
                   "greet", std::nullopt},
        MarkerCase{"greet#2", unit("greet"), "greet#2", "greet", std::nullopt},
        MarkerCase{"ctx\x04text", unit("ignored"), "ctx\x04text", "text", "ctx"},
        MarkerCase{"a\x01", unit("a\x01"), "a\x01", "a\x01", std::nullopt},
        MarkerCase{"x", unit("y", std::nullopt, {{"po_msgid", "y"}, {"tesra_unit_id", "x"}}), "x", "y",
                   std::nullopt}));

TEST(PoEntries, TranslationsStatusesAndModes) {
  UnitRecord multi = unit("s");
  multi.targets = {{"de", TargetRecord{}}, {"fr", TargetRecord{}}};
  multi.targets[0].second.text = "DE";
  multi.targets[1].second.text = "FR";
  UnitRecord only_de = unit("t");
  only_de.targets = {{"de", TargetRecord{}}};
  only_de.targets[0].second.text = "nur";
  EXPECT_EQ(build_po_entries({{"s", multi}}, "fr", PoMode::Gettext, std::nullopt)[0].msgstr, "FR");
  EXPECT_EQ(build_po_entries({{"s", multi}}, std::nullopt, PoMode::Gettext, std::nullopt)[0].msgstr, "");
  EXPECT_EQ(build_po_entries({{"t", only_de}}, "fr", PoMode::Gettext, std::nullopt)[0].msgstr, "nur");

  UnitRecord draft = unit("d", "D", {{"flags", "fuzzy, c-format"}});
  draft.status = 1;
  EXPECT_EQ(build_po_entries({{"d", draft}}, std::nullopt, PoMode::Gettext, std::nullopt)[0].flags,
            (std::vector<std::string>{"fuzzy", "c-format"}));
  draft.status = 2;
  EXPECT_EQ(build_po_entries({{"d", draft}}, std::nullopt, PoMode::Gettext, std::nullopt)[0].flags,
            std::vector<std::string>{"c-format"});

  EXPECT_EQ(build_po_entries({{"Save", unit("Speichern")}}, std::nullopt, PoMode::TargetAsSource,
                             std::nullopt)[0].msgid,
            "Save");

  // Two units of one entry index make one singular entry; the last one wins.
  const auto merged = build_po_entries(
      {{"a", unit("a", "1", {{"po_entry_index", "7"}})}, {"b", unit("b", "2", {{"po_entry_index", "7"}})}},
      std::nullopt, PoMode::Gettext, std::nullopt);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].msgstr, "2");
}

// A plural form without a plural text keeps its translation as a singular entry.
TEST(PoEntries, FormsWithoutPluralTextKeepTheirTranslation) {
  const auto entries =
      build_po_entries({{"x", plural_unit("x", "X!", "")}}, std::nullopt, PoMode::Gettext, std::nullopt);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].msgid_plural.empty());
  EXPECT_TRUE(entries[0].msgstr_plural.empty());
  EXPECT_EQ(entries[0].msgstr, "X!");
}

TEST(PoEntries, PluralIndexSuffix) {
  EXPECT_EQ(parse_plural_index_suffix("msg[2]"), 2u);
  EXPECT_EQ(parse_plural_index_suffix("msg[+2]"), 2u);
  EXPECT_EQ(parse_plural_index_suffix("[2]"), std::nullopt);
  EXPECT_EQ(parse_plural_index_suffix("msg[]"), std::nullopt);
  EXPECT_EQ(parse_plural_index_suffix("msg[-1]"), std::nullopt);
  EXPECT_EQ(parse_plural_index_suffix("msg[4294967296]"), std::nullopt);
}

TEST(PoWriter, DomainHeaderUnitFoldsIntoTheHeader) {
  ExtensionMap ext = {{"po_header_translator_comments", "kept"}};
  UnitRecord header = unit("", "Language: de\r\nPlural-Forms: nplurals=2; plural=(n != 1);\nno colon\n");
  header.comments = {comment("added", "translator"), comment("dev", "extracted")};
  merge_gettext_domain_header_unit(ext, header);
  EXPECT_EQ(ext["po_metadata_json"],
            R"({"Language":"de","Plural-Forms":"nplurals=2; plural=(n != 1);"})");
  EXPECT_EQ(ext["po_header_translator_comments"], "kept\nadded");
  EXPECT_EQ(ext["po_header_extracted_comments"], "dev");
}

// A key taken by an earlier message (or by the header) gets the entry's unit
// id as its context, numbered when that is taken too; an id marker already
// on the entry names it instead.
TEST(PoMessageKeys, ATakenKeyGetsAContextOfItsOwn) {
  auto entry = [](std::optional<std::string> ctxt, std::string msgid, std::vector<std::string> extracted = {}) {
    PoEntry e;
    e.msgctxt = std::move(ctxt);
    e.msgid = std::move(msgid);
    e.extracted_comments = std::move(extracted);
    return e;
  };
  std::vector<PoEntry> entries = {entry(std::nullopt, "a"), entry(std::nullopt, "a"), entry("b", "a"),
                                  entry(std::nullopt, ""), entry("b", "a"), entry(std::nullopt, "a",
                                  {"note", encode_hex_unit_id("kept")}), entry("", "a"), entry("", "a")};
  const std::vector<std::string> ids = {"a", "b", "z", "e", "b", "x", "c", "c"};
  PoMessageKeys keys;
  for (std::size_t i = 0; i < entries.size(); ++i) keys.claim(entries[i], ids[i]);
  const std::vector<std::optional<std::string>> contexts = {std::nullopt, "b", "z", "e", "b#2", "kept", "", "c"};
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].msgctxt, contexts[i]) << i;
  EXPECT_TRUE(entries[0].extracted_comments.empty());
  EXPECT_EQ(entries[1].extracted_comments, std::vector<std::string>{encode_hex_unit_id("b")});
  EXPECT_EQ(entries[5].extracted_comments.size(), 2u);
}

TEST(PoWriter, RefusesAHeaderWithoutPluralForms) {
  TempPath out;
  ::unlink(out.path.c_str());
  EXPECT_THROW(write_base_po_file(out.path, {{"a", unit("a")}}, std::nullopt,
                                  {{"po_metadata_json", R"({"Plural-Forms":"nplurals=0; plural=0;"})"}},
                                  PoMode::Auto),
               MessageError);
  EXPECT_NE(::access(out.path.c_str(), F_OK), 0);
}

TEST(PoWriter, PluralFormsAreWrittenWithoutGaps) {
  PoEntry e;
  e.msgid = "a";
  e.msgid_plural = "as";
  e.msgstr_plural = {{0, "x"}, {2, "z"}};
  TempPath out;
  {
    text::NativeOutput o(open_po_output(out.path));
    write_po_entry(o, e);
    o.close();
  }
  EXPECT_EQ(out.read(), "msgid \"a\"\nmsgid_plural \"as\"\nmsgstr[0] \"x\"\nmsgstr[1] \"\"\nmsgstr[2] \"z\"\n\n");
  e.msgstr_plural = {{kPoMaxPluralOutputForms, "far"}};
  text::NativeOutput o(open_po_output(out.path));
  EXPECT_THROW(write_po_entry(o, e), MessageError);
  o.close_quietly();
}

// A catalogue written before its plural entries were known, copied with the
// default rule added, equals the one written with the rule from the start,
// wherever the copy's read boundaries fall in its lines.
TEST(PoWriter, DefaultPluralFormsAddedToAWrittenCatalogue) {
  const auto plural = [](std::string msgid, std::map<std::uint32_t, std::string> forms) {
    PoEntry e;
    e.msgid = std::move(msgid);
    e.msgid_plural = "many";
    e.msgstr_plural = std::move(forms);
    return e;
  };
  PoHeaderBlock header;
  header.previous = {"msgid_plural \"x\""};
  add_standard_po_header_fields(header, "de");
  std::vector<PoEntry> entries(5);
  entries[1] = plural("one", {{0, "eins"}, {1, "zwei"}});
  entries[2].msgid = "plain";
  entries[2].translator_comments = {"msgstr[0]"};
  entries[3] = plural("none", {});
  entries[4] = plural("three", {{2, "drei"}});
  // Plain descriptors: hundreds of files, none of them needs to be durable.
  const auto output = [](const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); };
  const auto write = [&](const std::string& path, const PoHeaderBlock& h, const std::vector<PoEntry>& es) {
    text::NativeOutput o(output(path));
    write_po_header(o, h);
    for (const auto& e : es) write_po_entry(o, e);
    o.close();
  };
  for (std::size_t filler = 65536 - 400; filler < 65536 - 100; ++filler) {
    entries[0].msgid.assign(filler, 'f');
    TempPath plain, expected, mended;
    write(plain.path, header, entries);
    PoHeaderBlock ruled = header;
    std::vector<PoEntry> padded = entries;
    add_default_plural_forms(ruled, padded);
    write(expected.path, ruled, padded);
    const int fd = ::open(plain.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    text::NativeOutput o(output(mended.path));
    copy_po_with_default_plural_forms(fd, plain.path, o, 3);
    o.close();
    ::close(fd);
    // Compared whole, reported short: the texts are 64 KiB long.
    ASSERT_TRUE(mended.read() == expected.read()) << "filler of " << filler << " bytes";
  }
}

struct UncarriedCase {
  const char* label;
  void (*set)(PoEntry&);
  const char* message;  // what follows `unit "u": `
};

class UncarriedText : public ::testing::TestWithParam<UncarriedCase> {};

// NUL ends a text in a compiled catalogue and U+0004 joins a context to its
// msgid there: the entry is refused and the output given up.
TEST_P(UncarriedText, IsRefusedNamingTheUnit) {
  PoEntry e;
  e.msgid = "a";
  GetParam().set(e);
  TempPath out;
  text::NativeOutput o(open_po_output(out.path));
  try {
    write_po_entry(o, e, "u");
    ADD_FAILURE() << "written";
  } catch (const MessageError& error) {
    EXPECT_EQ(std::string(error.what()), std::string("unit \"u\": ") + GetParam().message);
  }
  o.close_quietly();
  EXPECT_EQ(out.read(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UncarriedText,
    ::testing::Values(
        UncarriedCase{"msgid_nul", [](PoEntry& e) { e.msgid = std::string("a\0b", 3); },
                      "PO msgid contains U+0000, which a PO catalogue cannot carry"},
        UncarriedCase{"msgctxt_eot", [](PoEntry& e) { e.msgctxt = "c\x04"; },
                      "PO msgctxt contains U+0004, which a PO catalogue cannot carry"},
        UncarriedCase{"plural_form_eot", [](PoEntry& e) {
                        e.msgid_plural = "as";
                        e.msgstr_plural = {{0, "x"}, {1, "y\x04"}};
                      }, "PO msgstr contains U+0004, which a PO catalogue cannot carry"},
        UncarriedCase{"previous_eot", [](PoEntry& e) { e.previous = {"msgid \"o\x04\""}; },
                      "PO previous field contains U+0004, which a PO catalogue cannot carry"},
        UncarriedCase{"comment_nul", [](PoEntry& e) { e.translator_comments = {std::string("t\0", 2)}; },
                      "PO translator comment contains U+0000, which a PO catalogue cannot carry"},
        UncarriedCase{"reference_nul", [](PoEntry& e) { e.references = {{std::string("f\0.c", 4), "1"}}; },
                      "PO reference contains U+0000, which a PO catalogue cannot carry"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PoWriter, CommentsFlagsAndReferencesMayHoldTheContextSeparator) {
  UnitRecord u = unit("a", "b", {{"po_msgid", "a"}, {"po_entry_index", "0"}, {"flags", "x\x04"},
                                 {"references", "f\x04.c:1"}});
  u.comments = {comment("t\x04", "translator")};
  EXPECT_EQ(written({{"a", u}}),
            kMinimalHeader + "# t\x04\n#: f\x04.c:1\n#, x\x04\nmsgid \"a\"\nmsgstr \"b\"\n\n");
}

TEST(PoWriter, ADocumentWithAnUncarriedTextLeavesNoFile) {
  TempPath out;
  ::unlink(out.path.c_str());
  EXPECT_THROW(write_base_po_file(out.path, {{"ok", unit("ok")}, {"bad", unit("a", "b\x04")}}, std::nullopt, {},
                                  PoMode::Auto),
               MessageError);
  EXPECT_THROW(write_base_po_file(out.path, {{"ok", unit("ok")}}, std::nullopt,
                                  {{"po_metadata_json", R"({"X-A":"b\u0000"})"}}, PoMode::Auto),
               MessageError);
  EXPECT_NE(::access(out.path.c_str(), F_OK), 0);
}

TEST(PoWriter, CommentLinesEndAtEveryLineEnd) {
  UnitRecord u = unit("a", "b", {{"po_msgid", "a"}, {"po_entry_index", "0"}});
  u.comments = {comment("one\r\ntwo\rthree", "translator")};
  EXPECT_EQ(written({{"a", u}}), kMinimalHeader + "# one\n# two\n# three\nmsgid \"a\"\nmsgstr \"b\"\n\n");
}

TEST(PoWriter, AnUnusablePathFailsWithoutWriting) {
  EXPECT_THROW(write_base_po_file("/dev/null/x.po", {}, std::nullopt, {}, PoMode::Auto), IoError);
  EXPECT_THROW(write_base_po_file(std::string("a\0b", 3), {}, std::nullopt, {}, PoMode::Auto), IoError);
}

// ------------------------------------------------------------ the readers' limits

// The lines of a fitted entry, each as written.
std::vector<std::string> fitted_lines(const std::string& entry) {
  std::vector<std::string> out;
  const std::string text = fit_po_entry(entry, "u");
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct FoldCase {
  const char* name;
  std::string prefix;     // before the long literal's filler
  std::string at_cut;     // what stands where the first line must end
  std::string first_end;  // how the first line ends
  std::string second;     // how the second line starts
};

class PoFoldTest : public ::testing::TestWithParam<FoldCase> {};

// A string line one byte too long, with the given text where it must be
// cut: the cut falls before a character or escape it would split.
TEST_P(PoFoldTest, ALongStringLineGoesOnBetweenCharacters) {
  const FoldCase& c = GetParam();
  const std::string head = c.prefix + "\"";
  const std::string filler(kPoMaxLineBytes - head.size() - 1 - c.at_cut.size() + 1, 'x');
  const std::string line = head + filler + c.at_cut + "tail\"";
  const auto lines = fitted_lines("msgid \"a\"\n" + line + "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_LE(lines[1].size(), kPoMaxLineBytes);
  EXPECT_TRUE(lines[1].ends_with(c.first_end)) << lines[1].substr(lines[1].size() - 8);
  EXPECT_TRUE(lines[2].starts_with(c.second)) << lines[2].substr(0, 12);
  // Read as one string, the pieces are the literal.
  const std::size_t quote = lines[2].find('"');
  EXPECT_TRUE(lines[1].substr(head.size(), lines[1].size() - head.size() - 1) +
                  lines[2].substr(quote + 1, lines[2].size() - quote - 2) ==
              filler + c.at_cut + "tail");
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, PoFoldTest,
    ::testing::Values(FoldCase{"plain", "msgstr ", "ab", "xa\"", "\"b"},
                      FoldCase{"two_bytes", "msgstr ", "\xC3\xA9", "x\"", "\"\xC3\xA9"},
                      FoldCase{"four_bytes", "msgstr[1] ", "\xF0\x9F\x98\x80", "x\"", "\"\xF0"},
                      FoldCase{"escape", "msgstr ", "\\n", "x\"", "\"\\n"},
                      FoldCase{"escaped_backslash", "msgstr ", "\\\\", "x\"", "\"\\\\"},
                      FoldCase{"octal", "msgstr ", "\\001", "x\"", "\"\\001"},
                      FoldCase{"obsolete", "#~ msgstr ", "ab", "xa\"", "#~ \"b"},
                      FoldCase{"previous", "#| msgid ", "ab", "xa\"", "#| \"b"},
                      FoldCase{"continuation", "", "ab", "xa\"", "\"b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PoFit, WhatCannotGoOnOrPassesTheEntryBoundsIsRefusedNamingTheUnit) {
  const std::string exact = "msgstr \"" + std::string(kPoMaxLineBytes - 9, 'x') + "\"\n";
  EXPECT_EQ(fit_po_entry(exact, "u"), exact);
  const auto refused = [](const std::string& text) {
    try {
      fit_po_entry(text, "u");
    } catch (const MessageError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const std::string line(kPoMaxLineBytes + 1, 'c');
  EXPECT_EQ(refused("# " + line + "\n"), "unit \"u\": PO line of 1048579 bytes exceeds the 1048576-byte line limit");
  EXPECT_EQ(refused("# \"" + line + "\"\n"), "unit \"u\": PO line of 1048581 bytes exceeds the 1048576-byte line limit");
  EXPECT_EQ(refused("#: " + line + "\n").substr(0, 20), "unit \"u\": PO line of");
  std::string lines;
  for (int i = 0; i < 65537; ++i) lines += "#.\n";
  EXPECT_EQ(refused(lines), "unit \"u\": PO entry of 65537 lines exceeds the 65536-line limit");
  EXPECT_EQ(refused(lines.substr(3)), "accepted");
  std::string bytes;
  for (int i = 0; i < 17; ++i) bytes += "\"" + std::string(1000000, 'x') + "\"\n";
  EXPECT_EQ(refused(bytes), "unit \"u\": PO entry of 17000051 bytes exceeds the 16777216-byte limit");
}

}  // namespace
}  // namespace tesra::po
