// Lexical layer of the native text format: physical lines to significant
// lines, line shapes and values, and every lexer diagnostic with its exact
// line, column and byte offset.
#include "test_text_support.hpp"

namespace tesra::text::testing {
namespace {

std::string describe_value(const NativeValue& v) {
  switch (v.kind) {
    case NativeValueKind::QuotedString: return "s:" + quote_native(v.text);
    case NativeValueKind::Integer: return "i:" + std::to_string(v.integer);
    case NativeValueKind::Identifier: return "e:" + v.text;
    case NativeValueKind::StringArray: {
      std::string out = "a:[";
      for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + quote_native(v.items[i]);
      return out + "]";
    }
  }
  return "";
}

// Every significant line of `bytes`, parsed: "d<depth> <shape> <name>[ "key"][ = value]",
// joined by " | "; an error ends the list with its host text and byte offset.
std::string lex(const std::string& bytes) {
  LineSource source(memory_file(bytes));
  NativeLine line;
  std::string out;
  try {
    while (source.read_line(line)) {
      NativePropertyLine p;
      parse_native_property_line(line, p);
      if (!out.empty()) out += " | ";
      out += "d" + std::to_string(line.depth) + " " + std::string(native_shape_name(p.shape)) + " " + p.name;
      if (p.shape == NativeShape::NamedBlock || p.shape == NativeShape::NamedProperty) {
        out += " " + quote_native(p.key);
      }
      if (p.shape == NativeShape::Property || p.shape == NativeShape::NamedProperty) {
        out += " = " + describe_value(p.value);
      }
    }
  } catch (const NativeReadError& e) {
    if (!out.empty()) out += " | ";
    out += describe(e);
  }
  return out;
}

struct LexCase {
  const char* name;
  std::string bytes;
  std::string expected;
  friend void PrintTo(const LexCase& c, std::ostream* os) { *os << c.name; }
};

class LexTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexTable, LinesAndDiagnostics) { EXPECT_EQ(lex(GetParam().bytes), GetParam().expected); }

const std::string kMiB(1048576, 'a');

INSTANTIATE_TEST_SUITE_P(
    Lines, LexTable,
    ::testing::Values(
        LexCase{"empty", "", ""},
        LexCase{"last_line_without_lf_and_cr", "a = 1\r", "d0 property a = i:1"},
        LexCase{"crlf", "  name = 1\r\n", "d1 property name = i:1"},
        LexCase{"cr_cr_lf_keeps_one_cr", "  name = 1\r\r\n",
                "TSR014 at line 1, column 11: unexpected trailing content @10"},
        LexCase{"comments_any_indent", "\t# tab comment\n   # odd comment\n# x\nb {\n", "d0 block b"},
        LexCase{"tab_only", "\t\n", "TSR004 at line 1, column 1: tab characters are not permitted in indentation @0"},
        LexCase{"spaces_then_tab", "x {\n  \t\n",
                "d0 block x | TSR004 at line 2, column 3: tab characters are not permitted in indentation @6"},
        LexCase{"three_spaces", "   \n", "TSR004 at line 1, column 4: indentation must use multiples of two spaces @3"},
        LexCase{"blank_lines_skipped", "\n    \n\nx = 1", "d0 property x = i:1"},
        LexCase{"depth_16", std::string(32, ' ') + "a = 1\n", "d16 property a = i:1"},
        LexCase{"depth_17", std::string(34, ' ') + "a = 1\n",
                "TSR016 at line 1, column 35: nesting depth 17 exceeds configured limit 16 @34"},
        LexCase{"blank_depth_17", std::string(34, ' ') + "\n",
                "TSR016 at line 1, column 35: nesting depth 17 exceeds configured limit 16 @34"},
        LexCase{"not_utf8", "ok = 1\nx = \"\xC3\xA9\xFF\"\n",
                "d0 property ok = i:1 | TSR002 at line 2, column 7: input is not valid UTF-8 @14"},
        LexCase{"surrogate_bytes_not_utf8", "x = \"\xED\xA0\x80\"\n",
                "TSR002 at line 1, column 6: input is not valid UTF-8 @5"},
        LexCase{"line_of_limit", kMiB.substr(0, 1048572) + " = 1\n", "d0 property " + kMiB.substr(0, 1048572) + " = i:1"},
        LexCase{"line_over_limit", "\n\n\n\n\n\n" + kMiB + "a",
                "TSR003 at line 7, column 1048577: line exceeds 1048576 bytes @1048582"},
        LexCase{"cr_counts_to_limit", kMiB + "\r\n", "TSR003 at line 1, column 1048577: line exceeds 1048576 bytes @1048576"},
        LexCase{"over_limit_column_stops_before_cut_character", std::string(1048575, 'a') + "\xC3\xA9",
                "TSR003 at line 1, column 1048576: line exceeds 1048576 bytes @1048575"},
        LexCase{"column_counts_characters", "  name = \"\xC3\xA9\xC3\xA9\" x\n",
                "TSR014 at line 1, column 15: unexpected trailing content @16"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Shapes, LexTable,
    ::testing::Values(
        LexCase{"no_spaces_needed", "name=1\nname\"key\"{\nname  \"k\"   =   \"v\"\n",
                "d0 property name = i:1 | d0 named block name \"key\" | d0 named property name \"k\" = s:\"v\""},
        LexCase{"block_trailing_spaces", "b {   \n", "d0 block b"},
        LexCase{"identifier_chars", "a_b-c.d9 = x-y.z_1\n", "d0 property a_b-c.d9 = e:x-y.z_1"},
        LexCase{"bad_identifier_start", "1x = 2\n", "TSR014 at line 1, column 1: expected identifier @0"},
        LexCase{"stray_brace", "}\n", "TSR014 at line 1, column 1: expected identifier @0"},
        LexCase{"name_alone", "x\n", "TSR014 at line 1, column 2: expected `{`, `=`, or a quoted key @1"},
        LexCase{"name_then_junk", "x : 1\n", "TSR014 at line 1, column 3: expected `{`, `=`, or a quoted key @2"},
        LexCase{"key_alone", "x \"k\"\n", "TSR014 at line 1, column 6: expected `{` or `=` @5"},
        LexCase{"comment_after_content", "x = 1 # c\n", "TSR014 at line 1, column 7: unexpected trailing content @6"},
        LexCase{"block_junk", "x { y\n", "TSR014 at line 1, column 5: unexpected trailing content @4"},
        LexCase{"tab_after_value", "x = 1\t\n", "TSR014 at line 1, column 6: unexpected trailing content @5"},
        LexCase{"missing_value", "x =\n", "TSR017 at line 1, column 4: missing property value @3"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Values, LexTable,
    ::testing::Values(
        LexCase{"int_min", "x = -9223372036854775808\n", "d0 property x = i:-9223372036854775808"},
        LexCase{"int_over", "x = 9223372036854775808\n",
                "TSR012 at line 1, column 5: integer is outside the signed 64-bit range @4"},
        LexCase{"minus_alone", "x = -\n", "TSR012 at line 1, column 5: integer requires decimal digits @4"},
        LexCase{"plus_sign", "x = +1\n", "TSR014 at line 1, column 5: expected identifier @4"},
        LexCase{"leading_zeros", "x = 007\ny = -0\n", "d0 property x = i:7 | d0 property y = i:0"},
        LexCase{"decimal_point", "x = 1.5\n", "TSR014 at line 1, column 6: unexpected trailing content @5"},
        LexCase{"enum_words", "x = a.open\n", "d0 property x = e:a.open"},
        LexCase{"arrays", "x = [\"a\" , \"b\"]\ny = []\nz = [ ]\n",
                "d0 property x = a:[\"a\",\"b\"] | d0 property y = a:[] | d0 property z = a:[]"},
        LexCase{"array_trailing_comma", "x = [\"a\",]\n",
                "TSR017 at line 1, column 10: string arrays may contain only quoted strings @9"},
        LexCase{"array_of_int", "x = [1]\n", "TSR017 at line 1, column 6: string arrays may contain only quoted strings @5"},
        LexCase{"array_open", "x = [\n", "TSR017 at line 1, column 6: string arrays may contain only quoted strings @5"},
        LexCase{"array_unclosed", "x = [\"a\"\n", "TSR014 at line 1, column 9: expected `,` or `]` in string array @8"},
        LexCase{"escapes", "x = \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u00C9\\u0000\"\n",
                "d0 property x = s:\"\\\"\\\\/\\u{8}\\u{c}\\n\\r\\t\xC3\xA9\xC3\x89\\0\""},
        LexCase{"surrogate_pair", "x = \"\\ud83d\\ude00\"\n", "d0 property x = s:\"\xF0\x9F\x98\x80\""},
        LexCase{"lone_low", "x = \"ab\\ude00\"\n", "TSR011 at line 1, column 8: lone low surrogate is invalid @7"},
        // Every edge of the surrogate ranges, and the characters just outside.
        LexCase{"lone_low_first", "x = \"\\udc00\"\n", "TSR011 at line 1, column 6: lone low surrogate is invalid @5"},
        LexCase{"lone_low_last", "x = \"\\udfff\"\n", "TSR011 at line 1, column 6: lone low surrogate is invalid @5"},
        LexCase{"high_first_alone", "x = \"\\ud800\"\n",
                "TSR011 at line 1, column 6: high surrogate must be followed by a low surrogate @5"},
        LexCase{"high_last_alone", "x = \"\\udbff\"\n",
                "TSR011 at line 1, column 6: high surrogate must be followed by a low surrogate @5"},
        LexCase{"below_surrogates", "x = \"\\ud7ff\"\n", "d0 property x = s:\"\\u{d7ff}\""},
        LexCase{"above_surrogates", "x = \"\\ue000\"\n", "d0 property x = s:\"\\u{e000}\""},
        LexCase{"pair_edges", "x = \"\\ud800\\udc00\\udbff\\udfff\"\n",
                "d0 property x = s:\"\xF0\x90\x80\x80\\u{10ffff}\""},
        LexCase{"pair_low_past_end", "x = \"\\udbff\\ue000\"\n", "TSR011 at line 1, column 6: invalid low surrogate @5"},
        LexCase{"high_alone", "x = \"\\ud83d\"\n",
                "TSR011 at line 1, column 6: high surrogate must be followed by a low surrogate @5"},
        LexCase{"bad_low", "x = \"\\ud83d\\u0041\"\n", "TSR011 at line 1, column 6: invalid low surrogate @5"},
        LexCase{"low_digits_bad", "x = \"\\ud83d\\uzzzz\"\n",
                "TSR011 at line 1, column 6: Unicode escape contains a non-hexadecimal digit @5"},
        LexCase{"bad_escape", "x = \"\\q\"\n", "TSR011 at line 1, column 6: invalid JSON escape `\\q` @5"},
        LexCase{"bad_escape_multibyte", "x = \"\\\xC3\xA9\"\n",
                "TSR011 at line 1, column 6: invalid JSON escape `\\\xC3\xA9` @5"},
        LexCase{"short_unicode_at_end", "x = \"\\u12\"\n",
                "TSR011 at line 1, column 6: Unicode escape requires four hexadecimal digits @5"},
        LexCase{"short_unicode_more_text", "x = \"\\u12\" x\n",
                "TSR011 at line 1, column 6: Unicode escape contains a non-hexadecimal digit @5"},
        LexCase{"unterminated", "x = \"abc\n", "TSR011 at line 1, column 5: unterminated quoted string @4"},
        LexCase{"escape_at_end", "x = \"a\\\n", "TSR011 at line 1, column 7: unterminated string escape @6"},
        LexCase{"raw_tab_in_string", "x = \"a\tb\"\n",
                "TSR011 at line 1, column 7: unescaped control character in string @6"},
        LexCase{"del_and_astral_raw", "x = \"\x7F\xF0\x9F\x98\x80\"\n", "d0 property x = s:\"\\u{7f}\xF0\x9F\x98\x80\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Quoted strings are scanned eight bytes at a time: each byte that ends a
// run of plain content (control, quote, backslash) is met wherever it
// stands, and the bytes next to them in value (space, DEL, UTF-8) are not.
TEST(LexStrings, RunsEndAtEveryStopByteWhereverItStands) {
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string lead(at, 'b');
    const std::string column = std::to_string(6 + at);
    for (const char control : {'\x01', '\x09', '\x1f'}) {
      EXPECT_EQ(lex("x = \"" + lead + control + "c\"\n"),
                "TSR011 at line 1, column " + column + ": unescaped control character in string @" +
                    std::to_string(5 + at));
    }
    EXPECT_EQ(lex("x = \"" + lead + "\"c\"\n"),
              "TSR014 at line 1, column " + std::to_string(7 + at) + ": unexpected trailing content @" +
                  std::to_string(6 + at));
    EXPECT_EQ(lex("x = \"" + lead + "\\n\xC3\xA9 \x7F" + lead + "\"\n"),
              "d0 property x = s:" + quote_native(lead + "\n\xC3\xA9 \x7F" + lead));
  }
}

// Reads the entries of one `unit`-like block at depth 1 after its opening line.
std::string block(const std::string& bytes) {
  LineSource source(memory_file(bytes));
  NativeLine line;
  std::string out;
  try {
    source.read_line(line);
    NativeBlockItem item;
    for (;;) {
      read_native_block_line(source, line, 1, "unit", item);
      if (item.close) return out + "close@" + std::to_string(item.close_span.start.column);
      out += item.line.name + ";";
    }
  } catch (const NativeReadError& e) {
    return out + describe(e);
  }
}

TEST(BlockLines, ClosingBraceAndIndentation) {
  EXPECT_EQ(block("unit \"a\" {\n  x = 1\n}   \n"), "x;close@1");
  EXPECT_EQ(block("unit \"a\" {\n  }\n"),
            "TSR004 at line 2, column 3: closing brace for unit has the wrong indentation @13");
  EXPECT_EQ(block("unit \"a\" {\n  x {\n    y = 1\n  }\n"),
            "x;TSR004 at line 3, column 5: expected 2 spaces of indentation, found 4 @21");
  EXPECT_EQ(block("unit \"a\" {\n} x\n"), "TSR004 at line 2, column 1: expected 2 spaces of indentation, found 0 @11");
  EXPECT_EQ(block("unit \"a\" {\n  x = 1\n  y = 2\n"),
            "x;y;TSR015 at line 4, column 1: unclosed unit block @27");
}

// Lines of one to four byte characters, some lying whole in the read
// buffer and some running past its end: each comes out whole, with its
// span counted in characters.
TEST(LineSource, LinesInAndAcrossTheBufferKeepTheirTextAndColumns) {
  const std::string chars[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::vector<std::string> contents;
  std::vector<std::uint64_t> lengths;
  std::string bytes;
  for (std::size_t i = 0; bytes.size() < 3 * kIoBufferBytes; ++i) {
    std::string content = "k = \"";
    std::uint64_t length = 5;
    for (std::size_t k = 0; k < 1 + i % 97; ++k, ++length) content += chars[(i + k) % 4];
    content += "\"";
    contents.push_back(content);
    lengths.push_back(length + 1);
    bytes += "  " + content + (i % 3 == 0 ? "  \r\n" : "\n");
  }
  LineSource source(memory_file(bytes));
  NativeLine line;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    ASSERT_TRUE(source.read_line(line)) << i;
    ASSERT_EQ(line.content(), contents[i]) << i;
    const NativeSpan span = line.content_span();
    EXPECT_EQ(span.start.column, 3u);
    EXPECT_EQ(span.end.column, 3 + lengths[i]) << i;
    EXPECT_EQ(span.end.offset - span.start.offset, contents[i].size());
  }
  EXPECT_FALSE(source.read_line(line));
}

// A byte that is not UTF-8 is found wherever it stands in a line and
// however the line lies against the eight-byte words the source scans.
TEST(LineSource, EveryInvalidByteIsFound) {
  for (std::size_t shift = 0; shift < 8; ++shift) {
    for (std::size_t length = 1; length <= 20; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = '\xFF';
        LineSource source(memory_file(std::string(shift, '\n') + text + "\nb = 1\n"));
        NativeLine line;
        try {
          source.read_line(line);
          ADD_FAILURE() << shift << " " << length << " " << at;
        } catch (const NativeReadError& e) {
          EXPECT_EQ(describe(e), "TSR002 at line " + std::to_string(shift + 1) + ", column " +
                                     std::to_string(at + 1) + ": input is not valid UTF-8 @" +
                                     std::to_string(shift + at));
        }
      }
    }
  }
}

TEST(LineSource, LineLimitHoldsForALineInTheBuffer) {
  LineSource source(memory_file("abc = 1\nabcdefgh = 1\n"), 10);
  NativeLine line;
  ASSERT_TRUE(source.read_line(line));
  try {
    source.read_line(line);
    FAIL() << "no error";
  } catch (const NativeReadError& e) {
    EXPECT_EQ(describe(e), "TSR003 at line 2, column 11: line exceeds 10 bytes @18");
  }
}

TEST(QuotedForm, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(quote_native("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_native(std::string("\0\t\r\n", 4)), "\"\\0\\t\\r\\n\"");
  EXPECT_EQ(quote_native("\x1b\xC2\xA0 \xE2\x80\xA8"), "\"\\u{1b}\\u{a0} \\u{2028}\"");
  EXPECT_EQ(quote_native("e\xCC\x81"), "\"e\\u{301}\"");          // combining acute
  EXPECT_EQ(quote_native("\xEE\x80\x80\xE2\x80\x8B"), "\"\\u{e000}\\u{200b}\"");  // private use, format
  EXPECT_EQ(quote_native("\xC3\xA9\xF0\x9F\x98\x80/"), "\"\xC3\xA9\xF0\x9F\x98\x80/\"");
}

}  // namespace
}  // namespace tesra::text::testing
