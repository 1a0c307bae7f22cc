// The native text format as files: golden bytes of the writer, reading back
// to equal records, the header and unit diagnostics, the writer's key checks
// and the per-locale projection.
#include "tesra/codecs.hpp"
#include "test_text_support.hpp"

namespace tesra::text::testing {
namespace {

const std::string kHeader = "@tesra 1\ndocument {\n  source_locale = \"en\"\n}\n";

DocumentHeader minimal_header() {
  DocumentHeader h;
  h.source_locale = "en";
  h.format_version = "0.1";
  return h;
}

TagRecord tag(std::string id, std::string_view type) {
  TagRecord t;
  t.id = std::move(id);
  t.type = *map_tag_type_name(type);
  return t;
}

UnitRecord maximal_unit() {
  UnitRecord u;
  u.source = "Hello \"world\"\\\t\x01 \xC3\xA9 \xF0\x9F\x98\x80";
  u.target = "";
  TargetRecord fr;
  fr.text = "Bonjour";
  fr.status = *parse_status_name("reviewed");
  fr.tags = TargetTagsRecord{{{"t1", tag("1", "b.open")}}, {TextPartRecord{"Bon"}, CodePartRecord{"t1"}}};
  fr.tags->tag_map[0].second.attributes = {{"class", "x"}};
  fr.plural = PluralRecord{"one", 1, *parse_plural_category_name("one"), {}};
  fr.meta.usage_count = 3;
  fr.comments.push_back(CommentRecord{std::string("nul\0x", 5), {}, {}, {}, {}});
  fr.extensions = {{"fx", "1"}};
  u.targets = {{"fr", fr}, {"", TargetRecord{}}};
  u.plural = PluralRecord{"other", -2, *parse_plural_category_name("other"), {{"pk", "pv"}}};
  TagRecord full = tag("1", "placeholder.standalone");
  full.attributes = {{"a", "b"}, {"c", "d"}};
  full.attribute_data = "data";
  full.position = -5;
  full.order = 7;
  full.pair_id = "p1";
  full.original_name = "ph";
  full.original_text = "<x/>";
  u.tags = TagsRecord{{{"s1", full}}, {{"s1", tag("1", "placeholder.standalone")}},
                      {TextPartRecord{"A"}, CodePartRecord{"s1"}}, {}};
  u.meta = MetaRecord{-1, "lu", "fu", "cr", "up", 10, 0, {{"mk", "mv"}}};
  u.status = *parse_status_name("translated");
  u.comments.push_back(CommentRecord{"c1", "2024-01-01", OriginRecord{"sys", "proj", "me", {{"ok", "ov"}}},
                                     "ck", {{"ck1", "cv1"}}});
  u.comments.push_back(CommentRecord{"c2", {}, OriginRecord{}, {}, {}});
  u.previous_context = ContextRecord{"u0", "prev src", "prev tgt", {{"x", "y"}}};
  u.next_context = ContextRecord{};
  u.extensions = {{"k", "v"}, {"k2", ""}};
  return u;
}

const char* kMaximalUnitText = R"(
unit "u\"1" {
  source = "Hello \"world\"\\\t\u0001 é 😀"
  target = ""
  target "fr" {
    text = "Bonjour"
    status = reviewed
    tags {
      tag "t1" {
        id = "1"
        type = b.open
        attribute "class" = "x"
      }
      parts {
        text = "Bon"
        code = "t1"
      }
    }
    plural {
      variant = "one"
      count = 1
      category = one
    }
    meta {
      usage_count = 3
    }
    comment {
      context = "nul\u0000x"
    }
    extension "fx" = "1"
  }
  target "" {
  }
  plural {
    variant = "other"
    count = -2
    category = other
    extension "pk" = "pv"
  }
  tags {
    source_tag "s1" {
      id = "1"
      type = placeholder.standalone
      attribute "a" = "b"
      attribute "c" = "d"
      attribute_data = "data"
      position = -5
      order = 7
      pair_id = "p1"
      original_name = "ph"
      original_text = "<x/>"
    }
    target_tag "s1" {
      id = "1"
      type = placeholder.standalone
    }
    source_parts {
      text = "A"
      code = "s1"
    }
  }
  meta {
    usage_count = -1
    last_used = "lu"
    first_used = "fu"
    created = "cr"
    updated = "up"
    max_length = 10
    min_length = 0
    extension "mk" = "mv"
  }
  status = translated
  comment {
    context = "c1"
    timestamp = "2024-01-01"
    origin {
      system = "sys"
      project = "proj"
      creator_id = "me"
      extension "ok" = "ov"
    }
    context_key = "ck"
    extension "ck1" = "cv1"
  }
  comment {
    context = "c2"
    origin {
    }
  }
  previous_context {
    unit_id = "u0"
    source = "prev src"
    target = "prev tgt"
    extension "x" = "y"
  }
  next_context {
  }
  extension "k" = "v"
  extension "k2" = ""
}
)";

// Writes a document and returns the file's bytes.
std::string write_document(const DocumentHeader& header,
                           const std::vector<std::pair<std::string, UnitRecord>>& units) {
  TempPath file;
  NativeTextWriter writer(file.path, header);
  for (const auto& [id, unit] : units) writer.write(id, unit);
  writer.finish();
  return file.read();
}

std::vector<std::pair<std::string, UnitRecord>> read_units(NativeTextReader& reader) {
  std::vector<std::pair<std::string, UnitRecord>> out;
  std::string id;
  UnitRecord unit;
  while (reader.next_unit(id, unit)) out.emplace_back(id, unit);
  return out;
}

// A long output changes buffers on its way (the writer thread takes over
// once the first one fills, and later ones are larger): every byte still
// lands once and in order, whatever the sizes of the pieces.
TEST(Output, LongOutputOfMixedPiecesKeepsEveryByteInOrder) {
  TempPath file;
  std::string expected;
  {
    NativeOutput out(SafeOutputFile(file.path));
    const std::size_t sizes[] = {1, 7, 65535, 65536, 70000, 1048575, 1048577, 3000000};
    for (int round = 0; round < 3; ++round) {
      for (std::size_t size : sizes) {
        const std::string piece(size, static_cast<char>('a' + expected.size() % 26));
        out.append(piece);
        expected += piece;
        out.put('\n');
        expected += '\n';
        out.spaces(size % 5);
        expected.append(size % 5, ' ');
      }
    }
    out.close();
  }
  EXPECT_EQ(file.read(), expected);
}

TEST(Golden, HeaderOnlyFile) {
  EXPECT_EQ(write_document(minimal_header(), {}), kHeader);
}

TEST(Golden, FullHeaderRoundTrips) {
  DocumentHeader h;
  h.source_locale = "en-US";
  h.target_locale = "";
  h.target_locales = {"fr", "", "fr"};
  h.format_version = "";
  h.export_origin = "origin";
  h.export_timestamp = "2024";
  h.source_language = "en";
  h.target_language = "fr";
  h.target_languages = {"fr"};
  h.extensions = {{"b", "2"}, {"a", "\"1\""}};
  const std::string text = write_document(h, {});
  EXPECT_EQ(text,
            "@tesra 1\ndocument {\n  source_locale = \"en-US\"\n  target_locale = \"\"\n"
            "  target_locales = [\"fr\", \"\", \"fr\"]\n  format_version = \"\"\n"
            "  export_origin = \"origin\"\n  export_timestamp = \"2024\"\n  source_language = \"en\"\n"
            "  target_language = \"fr\"\n  target_languages = [\"fr\"]\n  extension \"b\" = \"2\"\n"
            "  extension \"a\" = \"\\\"1\\\"\"\n}\n");
  TempPath file(text);
  EXPECT_EQ(NativeTextReader(file.path).header(), h);
}

TEST(Golden, MinimalUnit) {
  UnitRecord unit;
  EXPECT_EQ(write_document(minimal_header(), {{"u1", unit}}),
            kHeader + "\nunit \"u1\" {\n  source = \"\"\n}\n");
}

TEST(Golden, MaximalUnitWritesCanonicallyAndReadsBackEqual) {
  const UnitRecord unit = maximal_unit();
  const std::string text = write_document(minimal_header(), {{"u\"1", unit}});
  EXPECT_EQ(text, kHeader + kMaximalUnitText);
  TempPath file(text);
  NativeTextReader reader(file.path);
  const auto units = read_units(reader);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].first, "u\"1");
  EXPECT_EQ(units[0].second, unit);
}

TEST(Reading, AcceptsMoreThanTheWriterProduces) {
  // Entries in any order, comments, CRLF, unknown status, escapes the writer
  // never uses: the same record as the canonical form.
  const std::string loose =
      "# lead comment\r\n@tesra 1   \r\ndocument{\r\n  source_locale=\"en\"\r\n}\r\n"
      "unit\"a\"{\r\n  status = unknown\r\n  # inside\r\n  extension \"k\" = \"\\u0041\\/\"\r\n"
      "  source = \"\\ud83d\\ude00\"\r\n  meta {\r\n  }\r\n}\r\n";
  TempPath file(loose);
  NativeTextReader reader(file.path);
  const auto units = read_units(reader);
  ASSERT_EQ(units.size(), 1u);
  UnitRecord expected;
  expected.source = "\xF0\x9F\x98\x80";
  expected.extensions = {{"k", "A/"}};
  EXPECT_EQ(units[0].second, expected);
  EXPECT_EQ(write_document(minimal_header(), units),
            kHeader + "\nunit \"a\" {\n  source = \"\xF0\x9F\x98\x80\"\n  extension \"k\" = \"A/\"\n}\n");
}

TEST(Reading, EndOfUnitsIsSticky) {
  TempPath file(kHeader + "unit \"a\" {\n  source = \"x\"\n}\n");
  NativeTextReader reader(file.path);
  std::string id;
  UnitRecord unit;
  EXPECT_TRUE(reader.next_unit(id, unit));
  EXPECT_FALSE(reader.next_unit(id, unit));
  EXPECT_FALSE(reader.next_unit(id, unit));
}

// `count` minimal units u0, u1, ...; `broken` (when below count) gets the
// given body in place of its source line.
std::string units_text(std::size_t count, std::size_t broken = SIZE_MAX, const std::string& body = "") {
  std::string text = kHeader;
  for (std::size_t i = 0; i < count; ++i) {
    text += "unit \"u" + std::to_string(i) + "\" {\n";
    text += i == broken ? body : "  source = \"s" + std::to_string(i) + "\"\n";
    text += "}\n";
  }
  return text;
}

// Reads with read_units in pieces of `max`: the ids handed out, then "end"
// or the error as the host sees it.
std::vector<std::string> read_in_pieces(const std::string& text, std::size_t max) {
  TempPath file(text);
  NativeTextReader reader(file.path);
  std::vector<std::string> seen;
  UnitBatch out;
  try {
    while (true) {
      out.clear();
      const std::size_t got = reader.read_units(out, max);
      EXPECT_EQ(got, out.size());
      EXPECT_LE(got, max);
      if (got == 0) break;
      for (const auto& [id, unit] : out) {
        EXPECT_EQ(unit.source, "s" + id.substr(1));
        seen.push_back(id);
      }
    }
    seen.push_back("end");
  } catch (const NativeReadError& e) {
    seen.push_back(e.diagnostic()->host_message());
  }
  out.clear();
  EXPECT_EQ(reader.read_units(out, max), 0u);  // nothing after the end or a failure
  return seen;
}

std::vector<std::string> ids_then(std::size_t count, const std::string& last) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back("u" + std::to_string(i));
  ids.push_back(last);
  return ids;
}

TEST(Reading, ReadUnitsHandsOutEveryUnitInOrder) {
  for (const std::size_t max : {1u, 7u, 32u, 33u, 1000u}) {
    EXPECT_EQ(read_in_pieces(units_text(70), max), ids_then(70, "end")) << max;
  }
}

TEST(Reading, ReadUnitsHandsOutUnitsBeforeAFailureFirst) {
  // A failure inside unit 40 (past the first registry window), and a unit
  // whose id repeats an earlier one: the units before come out, then the error.
  const std::string bad = units_text(50, 40, "  sauce = \"x\"\n");
  for (const std::size_t max : {1u, 32u, 1000u}) {
    EXPECT_EQ(read_in_pieces(bad, max),
              ids_then(40, "TSR010 at line 126, column 3: unknown field or block \"sauce\" in unit"))
        << max;
  }
  std::string repeated = units_text(45);
  repeated += "unit \"u3\" {\n  source = \"s3\"\n}\nunit \"u45\" {\n  source = \"s45\"\n}\n";
  EXPECT_EQ(read_in_pieces(repeated, 1000), ids_then(45, "TSR009 at line 140, column 1: duplicate unit id \"u3\""));
  // A unit that fails to parse with a repeated id reports the repeat.
  std::string both = units_text(3);
  both += "unit \"u1\" {\n  sauce = \"x\"\n}\n";
  EXPECT_EQ(read_in_pieces(both, 1000), ids_then(3, "TSR009 at line 14, column 1: duplicate unit id \"u1\""));
}

// Reads a whole file; "ok <n>" or the first error as the host sees it.
std::string read_file(const std::string& bytes) {
  TempPath file(bytes);
  try {
    NativeTextReader reader(file.path);
    return "ok " + std::to_string(read_units(reader).size());
  } catch (const NativeReadError& e) {
    return e.diagnostic() ? e.diagnostic()->host_message() : std::string("io: ") + e.what();
  }
}

struct FileCase {
  const char* name;
  std::string bytes;
  std::string expected;
  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

class FileTable : public ::testing::TestWithParam<FileCase> {};
TEST_P(FileTable, Reads) { EXPECT_EQ(read_file(GetParam().bytes), GetParam().expected); }

const std::string kDoc = "document {\n  source_locale = \"en\"\n}\n";

INSTANTIATE_TEST_SUITE_P(
    MagicAndHeader, FileTable,
    ::testing::Values(
        FileCase{"empty", "", "TSR005 at line 1, column 1: missing Tesra magic line"},
        FileCase{"only_comments", "# a\n\n", "TSR005 at line 3, column 1: missing Tesra magic line"},
        FileCase{"version_2", "@tesra 2\n", "TSR006 at line 1, column 1: unsupported Tesra schema version \"2\""},
        FileCase{"version_x", "@tesra x\n", "TSR006 at line 1, column 1: unsupported Tesra schema version \"x\""},
        FileCase{"version_tab", "@tesra \t\n", "TSR006 at line 1, column 1: unsupported Tesra schema version \"\\t\""},
        FileCase{"version_too_big", "@tesra 4294967297\n",
                 "TSR006 at line 1, column 1: unsupported Tesra schema version \"4294967297\""},
        FileCase{"version_01", "@tesra 01\n", "TSR005 at line 1, column 1: expected magic line \"@tesra 1\""},
        FileCase{"version_plus_1", "@tesra +1\n", "TSR005 at line 1, column 1: expected magic line \"@tesra 1\""},
        FileCase{"blank_version", "@tesra   \n", "TSR005 at line 1, column 1: expected magic line \"@tesra 1\""},
        FileCase{"capitals", "@TESRA 1\n", "TSR005 at line 1, column 1: expected magic line \"@tesra 1\""},
        FileCase{"byte_order_mark", "\xEF\xBB\xBF@tesra 1\n",
                 "TSR005 at line 1, column 1: expected magic line \"@tesra 1\""},
        FileCase{"indented_magic", "  @tesra 1\n",
                 "TSR004 at line 1, column 3: expected 0 spaces of indentation, found 2"},
        FileCase{"no_document", "@tesra 1\n", "TSR007 at line 2, column 1: missing document block"},
        FileCase{"named_document", "@tesra 1\ndocument \"x\" {\n",
                 "TSR007 at line 2, column 1: expected `document {` after the magic line"},
        FileCase{"header_only", "@tesra 1\n" + kDoc, "ok 0"},
        FileCase{"empty_document", "@tesra 1\ndocument {\n}\n",
                 "TSR008 at line 3, column 1: document block is missing required field \"source_locale\""},
        FileCase{"duplicate_source_locale", "@tesra 1\ndocument {\n  source_locale = \"a\"\n  source_locale {\n",
                 "TSR009 at line 4, column 3: duplicate field \"source_locale\""},
        FileCase{"named_source_locale", "@tesra 1\ndocument {\n  source_locale \"k\" = \"a\"\n",
                 "TSR014 at line 3, column 3: source_locale must be a property"},
        FileCase{"locales_as_string", "@tesra 1\ndocument {\n  target_locales = \"fr\"\n",
                 "TSR017 at line 3, column 3: target_locales requires a JSON string array"},
        FileCase{"misspelt", "@tesra 1\ndocument {\n  source_locales = \"fr\"\n",
                 "TSR010 at line 3, column 3: unknown field or block \"source_locales\" in document"},
        FileCase{"unclosed_document", "@tesra 1\ndocument {\n  source_locale = \"en\"\n",
                 "TSR015 at line 4, column 1: unclosed document block"},
        FileCase{"second_document", "@tesra 1\n" + kDoc + "document {\n",
                 "TSR014 at line 5, column 1: expected a top-level `unit \"id\" {` block"},
        FileCase{"stray_brace", "@tesra 1\n" + kDoc + "}\n", "TSR014 at line 5, column 1: expected identifier"},
        FileCase{"indented_top_level", "@tesra 1\n" + kDoc + "  x = 1\n",
                 "TSR004 at line 5, column 3: expected 0 spaces of indentation, found 2"},
        FileCase{"unit_as_block", "@tesra 1\n" + kDoc + "unit {\n",
                 "TSR014 at line 5, column 1: unit must be a named block"},
        FileCase{"duplicate_unit_id",
                 "@tesra 1\n" + kDoc + "unit \"a\\\"\\\\\" {\n  source = \"\"\n}\nunit \"a\\\"\\\\\" {\n",
                 "TSR009 at line 8, column 1: duplicate unit id \"a\\\"\\\\\""},
        FileCase{"unit_ends_early", "@tesra 1\n" + kDoc + "unit \"a\" {\n  source = \"\"\n",
                 "TSR015 at line 7, column 1: unclosed unit block"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unit bodies (line 6 onwards, after a header and `unit "u" {` on line 5).
FileCase unit_case(const char* name, const std::string& body, const std::string& expected) {
  return {name, "@tesra 1\n" + kDoc + "unit \"u\" {\n" + body + "}\n", expected};
}

INSTANTIATE_TEST_SUITE_P(
    UnitBlocks, FileTable,
    ::testing::Values(
        unit_case("empty_unit", "", "TSR008 at line 6, column 1: unit block is missing required field \"source\""),
        unit_case("empty_source", "  source = \"\"\n", "ok 1"),
        unit_case("duplicate_source", "  source = \"a\"\n  source {\n",
                  "TSR009 at line 7, column 3: duplicate field \"source\""),
        unit_case("status_as_string", "  status = \"translated\"\n",
                  "TSR017 at line 6, column 3: status requires a enum identifier"),
        unit_case("status_capital", "  status = Translated\n",
                  "TSR013 at line 6, column 3: invalid status value \"Translated\""),
        unit_case("legacy_and_targets", "  source = \"a\"\n  target = \"l\"\n  target \"fr\" {\n  }\n", "ok 1"),
        unit_case("two_legacy_targets", "  target = \"a\"\n  target = \"b\"\n",
                  "TSR009 at line 7, column 3: duplicate field \"target\""),
        unit_case("duplicate_locale", "  target \"fr\" {\n  }\n  target \"fr\" {\n  }\n",
                  "TSR009 at line 8, column 3: duplicate target locale \"fr\""),
        unit_case("target_named_property", "  target \"fr\" = \"x\"\n",
                  "TSR014 at line 6, column 3: target must be a named block"),
        unit_case("target_plain_block", "  target {\n", "TSR014 at line 6, column 3: target must be a named block"),
        unit_case("comment_property", "  comment = \"x\"\n", "TSR014 at line 6, column 3: comment must be a block"),
        unit_case("unknown_targets", "  targets = \"x\"\n",
                  "TSR010 at line 6, column 3: unknown field or block \"targets\" in unit"),
        unit_case("capital_source", "  Source = \"x\"\n",
                  "TSR010 at line 6, column 3: unknown field or block \"Source\" in unit"),
        unit_case("text_in_unit", "  text = \"x\"\n", "TSR010 at line 6, column 3: unknown field or block \"text\" in unit"),
        unit_case("source_in_target", "  target \"fr\" {\n    source = \"x\"\n",
                  "TSR010 at line 7, column 5: unknown field or block \"source\" in target"),
        unit_case("text_as_int", "  target \"fr\" {\n    text = 1\n",
                  "TSR017 at line 7, column 5: text requires a quoted string"),
        unit_case("meta_count_string", "  meta {\n    usage_count = \"1\"\n",
                  "TSR017 at line 7, column 5: usage_count requires a decimal integer"),
        unit_case("meta_unknown", "  meta {\n    lastused = \"x\"\n",
                  "TSR010 at line 7, column 5: unknown field \"lastused\" in meta"),
        unit_case("meta_twice", "  meta {\n  }\n  meta {\n", "TSR009 at line 8, column 3: duplicate field \"meta\""),
        unit_case("source_tag_twice",
                  "  tags {\n    source_tag \"k\" {\n      id = \"1\"\n      type = b.open\n    }\n"
                  "    target_tag \"k\" {\n      id = \"1\"\n      type = b.open\n    }\n    source_tag \"k\" {\n",
                  "TSR009 at line 15, column 5: duplicate source tag key \"k\""),
        unit_case("tag_without_id", "  tags {\n    source_tag \"k\" {\n    }\n",
                  "TSR008 at line 8, column 5: tag block is missing required field \"id\""),
        unit_case("tag_without_type", "  tags {\n    source_tag \"k\" {\n      id = \"1\"\n    }\n",
                  "TSR008 at line 9, column 5: tag block is missing required field \"type\""),
        unit_case("tag_type_string", "  tags {\n    source_tag \"k\" {\n      type = \"b.open\"\n",
                  "TSR017 at line 8, column 7: type requires a enum identifier"),
        unit_case("tag_type_case", "  tags {\n    source_tag \"k\" {\n      type = B.open\n",
                  "TSR013 at line 8, column 7: invalid type value \"B.open\""),
        unit_case("tag_attribute_twice",
                  "  tags {\n    source_tag \"k\" {\n      attribute \"x\" = \"1\"\n      attribute \"x\" = \"2\"\n",
                  "TSR009 at line 9, column 7: duplicate map key \"x\""),
        unit_case("tags_property", "  tags {\n    source_tag = \"x\"\n",
                  "TSR014 at line 7, column 5: source_tag must be a named block"),
        unit_case("code_as_int", "  tags {\n    source_parts {\n      code = 1\n",
                  "TSR017 at line 8, column 7: code requires a quoted string"),
        unit_case("parts_run", "  tags {\n    source_parts {\n      run = \"x\"\n",
                  "TSR010 at line 8, column 7: unknown field or block \"run\" in parts"),
        unit_case("parts_block_entry", "  tags {\n    source_parts {\n      text {\n",
                  "TSR014 at line 8, column 7: text must be a property"),
        unit_case("target_tags_source_tag", "  target \"fr\" {\n    tags {\n      source_tag \"k\" {\n",
                  "TSR010 at line 8, column 7: unknown field or block \"source_tag\" in target tags"),
        unit_case("target_tag_key_twice",
                  "  target \"fr\" {\n    tags {\n      tag \"k\" {\n        id = \"1\"\n        type = u.open\n"
                  "      }\n      tag \"k\" {\n",
                  "TSR009 at line 12, column 7: duplicate tag key \"k\""),
        unit_case("plural_without_variant", "  plural {\n    count = -1\n  }\n",
                  "TSR008 at line 8, column 3: plural block is missing required field \"variant\""),
        unit_case("plural_category_caps", "  plural {\n    category = ONE\n",
                  "TSR013 at line 7, column 5: invalid category value \"ONE\""),
        unit_case("plural_category_string", "  plural {\n    category = \"one\"\n",
                  "TSR017 at line 7, column 5: category requires a enum identifier"),
        unit_case("origin_property", "  comment {\n    origin = \"x\"\n",
                  "TSR014 at line 7, column 5: origin must be a block"),
        unit_case("origin_twice", "  comment {\n    origin {\n    }\n    origin {\n",
                  "TSR009 at line 9, column 5: duplicate field \"origin\""),
        unit_case("comment_without_context", "  comment {\n    timestamp = \"t\"\n  }\n",
                  "TSR008 at line 8, column 3: comment block is missing required field \"context\""),
        unit_case("extension_property", "  extension = \"x\"\n",
                  "TSR014 at line 6, column 3: extension must be a named property"),
        unit_case("extension_int", "  extension \"k\" = 1\n",
                  "TSR017 at line 6, column 3: map value requires a quoted string"),
        unit_case("extension_key_twice_before_value", "  extension \"k\" = \"1\"\n  extension \"k\" = 2\n",
                  "TSR009 at line 7, column 3: duplicate map key \"k\""),
        unit_case("same_key_other_block", "  source = \"\"\n  extension \"k\" = \"1\"\n  plural {\n"
                  "    variant = \"v\"\n    extension \"k\" = \"1\"\n  }\n", "ok 1"),
        unit_case("extension_repeat_among_many",
                  [] {
                    std::string body = "  source = \"\"\n";
                    for (int i = 0; i < 12; ++i) body += "  extension \"k" + std::to_string(i) + "\" = \"\"\n";
                    return body + "  extension \"k3\" = \"\"\n";
                  }(),
                  "TSR009 at line 19, column 3: duplicate map key \"k3\""),
        unit_case("context_text", "  previous_context {\n    text = \"x\"\n",
                  "TSR010 at line 7, column 5: unknown field or block \"text\" in context"),
        unit_case("context_source_twice", "  next_context {\n    source = \"x\"\n    source = \"y\"\n",
                  "TSR009 at line 8, column 5: duplicate field \"source\"")),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ writer

std::string write_error(const std::vector<std::pair<std::string, UnitRecord>>& units) {
  try {
    write_document(minimal_header(), units);
    return "ok";
  } catch (const NativeValueError& e) {
    return e.what();
  }
}

TEST(WriterChecks, FirstRepeatedKeyInTableOrder) {
  UnitRecord u;
  u.comments.resize(2);
  u.comments[1].origin = OriginRecord{};
  u.comments[1].origin->extensions = {{"k", "1"}, {"k", "2"}};
  EXPECT_EQ(write_error({{"u", u}}), "duplicate key \"k\" in unit \"u\".comments[1].origin.extensions");

  UnitRecord both;
  both.extensions = {{"a", ""}, {"a", ""}};
  both.targets = {{"fr", TargetRecord{}}};
  both.targets[0].second.extensions = {{"b", ""}, {"b", ""}};
  EXPECT_EQ(write_error({{"u", both}}), "duplicate key \"a\" in unit \"u\".extensions");
  both.extensions.pop_back();
  EXPECT_EQ(write_error({{"u", both}}), "duplicate key \"b\" in unit \"u\".targets[\"fr\"].extensions");

  UnitRecord locales;
  locales.targets = {{"fr", {}}, {"de", {}}, {"fr", {}}};
  EXPECT_EQ(write_error({{"u\n", locales}}), "duplicate key \"fr\" in unit \"u\\n\".targets");

  UnitRecord tags;
  tags.tags = TagsRecord{};
  tags.tags->source_tag_map = {{"s1", tag("1", "b.open")}};
  tags.tags->source_tag_map[0].second.attributes = {{"x", ""}, {"x", ""}};
  EXPECT_EQ(write_error({{"u", tags}}), "duplicate key \"x\" in unit \"u\".tags.source_tag_map[\"s1\"].attributes");

  UnitRecord many;  // past the small-collection path
  for (int i = 0; i < 40; ++i) many.extensions.emplace_back("k" + std::to_string(i), "");
  many.extensions.emplace_back("k7", "");
  EXPECT_EQ(write_error({{"u", many}}), "duplicate key \"k7\" in unit \"u\".extensions");

  UnitRecord target_tags;
  target_tags.targets = {{"fr", TargetRecord{}}};
  target_tags.targets[0].second.tags = TargetTagsRecord{{{"t", tag("1", "b.open")}, {"t", tag("2", "b.open")}}, {}};
  EXPECT_EQ(write_error({{"u", target_tags}}), "duplicate key \"t\" in unit \"u\".targets[\"fr\"].tags.tag_map");

  EXPECT_EQ(write_error({{"a", {}}, {"a", {}}}), "duplicate key \"a\" in document.units");
}

TEST(WriterChecks, LineTooLongWritesNothingOfTheLine) {
  UnitRecord u;
  u.source = std::string(1048570, 'x');  // 2 + 6 + 3 + 2 + 1048570 bytes
  EXPECT_EQ(write_error({{"u", u}}), "canonical line is 1048583 bytes; maximum is 1048576 bytes");
  u.source.pop_back();  // the largest line still written
  u.source.pop_back();
  u.source.pop_back();
  u.source.pop_back();
  u.source.pop_back();
  u.source.pop_back();
  u.source.pop_back();
  EXPECT_EQ(write_error({{"u", u}}), "ok");

  TempPath file;
  NativeTextWriter writer(file.path, minimal_header());
  UnitRecord escaped;
  escaped.source = std::string(1048576 / 6 + 1, '\x01');  // six bytes per character
  EXPECT_THROW(writer.write("v", escaped), NativeValueError);
  writer.finish();
  EXPECT_EQ(file.read(), kHeader + "\nunit \"v\" {\n");
}

// A private spool takes a line of any length, read back with the same bound;
// an ordinary reader refuses it.
TEST(WriterChecks, ASpoolTakesLinesPastTheFormatLimit) {
  TempPath file;
  UnitRecord u;
  u.source = std::string(3000000, 'x') + "\x01\xC3\xA9";
  NativeTextWriter writer(file.path, minimal_header(), false, kSpoolLineBytes);
  writer.write("u", u);
  writer.finish();
  NativeTextReader spool(file.path, kSpoolLineBytes);
  std::string id;
  UnitRecord back;
  ASSERT_TRUE(spool.next_unit(id, back));
  EXPECT_TRUE(back.source == u.source);
  EXPECT_THROW(
      {
        NativeTextReader reader(file.path);
        reader.next_unit(id, back);
      },
      NativeReadError);
}

TEST(WriterFiles, CreateFailureAndTearDown) {
  // A parent that is not a directory cannot be made.
  EXPECT_THROW(NativeTextWriter("/dev/null/x.tesra", minimal_header()), IoError);
  TempPath file("old");
  DocumentHeader h = minimal_header();
  h.extensions = {{"k", "1"}, {"k", "2"}};
  try {
    NativeTextWriter w(file.path, h);
    FAIL();
  } catch (const NativeValueError& e) {
    EXPECT_STREQ(e.what(), "duplicate key \"k\" in document.extensions");
  }
  EXPECT_EQ(file.read(), "old");
  {
    NativeTextWriter w(file.path, minimal_header());
    EXPECT_EQ(file.read(), "old");
  }  // dropped unfinished
  EXPECT_EQ(file.read(), "old");
  {
    NativeTextWriter w(file.path, minimal_header());
    w.finish();
  }
  EXPECT_EQ(file.read(), kHeader);
}

// ------------------------------------------------------------ queued units

// Queues `units` through next_unit/queue_next/hand_over as the host does.
void queue_units(NativeTextWriter& writer, const std::vector<std::pair<std::string, UnitRecord>>& units) {
  for (const auto& [id, unit] : units) {
    QueuedUnit& next = writer.next_unit();
    next.id = id;
    next.unit = unit;
    if (writer.queue_next()) writer.hand_over();
  }
}

// Enough units of varied shapes for records to be used again several times.
std::vector<std::pair<std::string, UnitRecord>> varied_units(std::size_t n) {
  std::vector<std::pair<std::string, UnitRecord>> units;
  for (std::size_t i = 0; i < n; ++i) {
    UnitRecord u;
    switch (i % 4) {
      case 0: u = maximal_unit(); break;
      case 1: u.source = "plain " + std::to_string(i); break;
      case 2:
        u.source = "long " + std::string(70000, 'x');  // rendered on the caller's thread
        u.targets = {{"de", TargetRecord{}}};
        break;
      default: u.source = std::string(i % 7, '\n'); u.target = "t"; break;
    }
    units.emplace_back("u" + std::to_string(i), std::move(u));
  }
  return units;
}

TEST(QueuedWriter, WritesWhatWriteWrites) {
  const auto units = varied_units(3500);
  TempPath file;
  NativeTextWriter writer(file.path, minimal_header());
  queue_units(writer, units);
  writer.finish();
  EXPECT_EQ(file.read(), write_document(minimal_header(), units));
}

TEST(QueuedWriter, ErrorsComeFromTheCallThatQueuesTheUnit) {
  auto units = varied_units(2500);
  TempPath file("old");
  NativeTextWriter writer(file.path, minimal_header());
  queue_units(writer, units);
  QueuedUnit& repeat = writer.next_unit();
  repeat.id = "u3";
  repeat.unit = UnitRecord{};
  EXPECT_THROW(writer.queue_next(), NativeValueError);
  writer.abandon();
  EXPECT_EQ(file.read(), "old");

  NativeTextWriter second(file.path, minimal_header());
  queue_units(second, units);
  QueuedUnit& huge = second.next_unit();
  huge.id = "huge";
  huge.unit = UnitRecord{};
  huge.unit.source = std::string(1048576 / 6 + 1, '\x01');
  ASSERT_TRUE(second.queue_next());
  EXPECT_THROW(second.hand_over(), NativeValueError);
  second.abandon();
  EXPECT_EQ(file.read(), "old");
}

TEST(QueuedWriter, AbandonedOrDroppedWithUnitsInFlight) {
  std::vector<std::pair<std::string, UnitRecord>> units;
  for (int i = 0; i < 5000; ++i) units.emplace_back("u" + std::to_string(i), maximal_unit());
  TempPath file("old");
  {
    NativeTextWriter writer(file.path, minimal_header());
    queue_units(writer, units);
    writer.abandon();
    writer.abandon();
  }
  {
    NativeTextWriter writer(file.path, minimal_header());
    queue_units(writer, units);
  }  // dropped unfinished
  EXPECT_EQ(file.read(), "old");
}

// -------------------------------------------------------------- projection

TEST(Projection, TargetValuesReplaceTheUnitsWhereSet) {
  UnitRecord u;
  u.source = "s";
  u.target = "legacy";
  u.status = *parse_status_name("draft");
  u.extensions = {{"a", "1"}, {"b", "2"}};
  u.meta.usage_count = 1;
  u.meta.created = "c";
  u.comments.push_back(CommentRecord{"unit note", {}, {}, {}, {}});
  u.tags = TagsRecord{{{"s", tag("1", "b.open")}}, {{"x", tag("9", "b.open")}}, {TextPartRecord{"a"}},
                      {TextPartRecord{"z"}}};
  TargetRecord de, fr;
  de.text = "de";
  fr.text = "fr";
  fr.extensions = {{"a", "t"}, {"c", "3"}};
  fr.meta.usage_count = 5;
  fr.tags = TargetTagsRecord{{{"t", tag("2", "i.open")}}, {CodePartRecord{"t"}}};
  fr.comments.push_back(CommentRecord{"fr note", {}, {}, {}, {{"po_comment_kind", "extracted"}}});
  u.targets = {{"de", de}, {"fr", fr}};

  UnitRecord p = u;
  ASSERT_TRUE(project_unit_onto_locale(p, "fr", std::nullopt, false));
  EXPECT_EQ(p.target, "fr");
  EXPECT_TRUE(p.targets.empty());
  EXPECT_EQ(p.status, u.status);  // the target's status is unknown
  EXPECT_EQ(p.extensions, (TextPairs{{"a", "t"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(p.meta.usage_count, 5);
  EXPECT_EQ(p.meta.created, "c");
  // The unit's notes, then the translation's, marked as its.
  EXPECT_EQ(p.comments, (std::vector<CommentRecord>{
                            u.comments[0],
                            {"fr note", {}, {}, {}, {{"po_comment_kind", "extracted"}, {"annotates", "target"}}}}));
  EXPECT_EQ(p.tags->source_tag_map, u.tags->source_tag_map);
  EXPECT_EQ(p.tags->target_tag_map, fr.tags->tag_map);
  EXPECT_EQ(p.tags->target_parts, fr.tags->parts);

  UnitRecord only_target = u;
  only_target.tags.reset();
  only_target.targets[1].second.status = *parse_status_name("reviewed");
  ASSERT_TRUE(project_unit_onto_locale(only_target, "fr", std::nullopt, true));
  EXPECT_EQ(only_target.status, *parse_status_name("reviewed"));
  EXPECT_TRUE(only_target.tags->source_tag_map.empty());
  EXPECT_EQ(only_target.tags->target_tag_map, fr.tags->tag_map);

  UnitRecord no_target_tags = u;
  ASSERT_TRUE(project_unit_onto_locale(no_target_tags, "de", std::nullopt, true));
  EXPECT_EQ(no_target_tags.target, "de");
  EXPECT_TRUE(no_target_tags.tags->target_tag_map.empty());
  EXPECT_TRUE(no_target_tags.tags->target_parts.empty());
  EXPECT_EQ(no_target_tags.tags->source_parts, u.tags->source_parts);
}

TEST(Projection, MergesLargeMapsInTargetOrder) {
  UnitRecord u;
  TargetRecord t;
  for (int i = 0; i < 30; ++i) u.extensions.emplace_back("u" + std::to_string(i), "unit");
  for (int i = 0; i < 30; i += 2) t.extensions.emplace_back("u" + std::to_string(i), "target");
  t.extensions.emplace_back("new", "target");
  u.targets = {{"fr", t}};
  ASSERT_TRUE(project_unit_onto_locale(u, "fr", std::nullopt, true));
  ASSERT_EQ(u.extensions.size(), 31u);
  EXPECT_EQ(u.extensions[0].second, "target");
  EXPECT_EQ(u.extensions[1].second, "unit");
  EXPECT_EQ(u.extensions[30], (std::pair<std::string, std::string>("new", "target")));
}

TEST(Projection, MissingLocaleKeepsLegacyOnlyForTheLegacyLocale) {
  UnitRecord u;
  u.target = "legacy";
  u.targets = {{"de", TargetRecord{}}};
  u.tags = TagsRecord{{}, {{"x", tag("9", "b.open")}}, {}, {TextPartRecord{"z"}}};

  UnitRecord kept = u;
  EXPECT_TRUE(project_unit_onto_locale(kept, "en", std::string("en"), false));
  EXPECT_EQ(kept.target, "legacy");
  EXPECT_TRUE(kept.targets.empty());

  UnitRecord dropped = u;
  EXPECT_TRUE(project_unit_onto_locale(dropped, "en", std::string("de"), true));
  EXPECT_EQ(dropped.target, std::nullopt);
  EXPECT_TRUE(dropped.tags->target_tag_map.empty());
  EXPECT_TRUE(dropped.tags->target_parts.empty());

  UnitRecord skipped = u;
  EXPECT_FALSE(project_unit_onto_locale(skipped, "en", std::nullopt, false));
}

}  // namespace
}  // namespace tesra::text::testing
