// The PO regeneration scanner: blocks, entries and the bytes of their msgstr lines.
#include <gtest/gtest.h>

#include <string>

#include "tesra/engine_error.hpp"
#include "tesra/po_regen_scan.hpp"
#include "test_text_support.hpp"

namespace {

using tesra::text::testing::TempPath;

std::string visible(std::string text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Each entry as "context|message|S or P" (H: the header) and the reader's
// ids of its forms (" form=id"), then each spot as
// "[directive form:replaced bytes|line end|missing line end]".
std::string scan(const std::string& catalogue, std::uint64_t limit = 1000) {
  TempPath file(catalogue);
  tesra::po::PoRegenScanner scanner(file.path, "'F'", limit);
  std::string out;
  for (;;) {
    const auto batch = scanner.next_entries(2);
    if (batch.empty()) break;
    for (const auto& e : batch) {
      out += e.header ? std::string("H") : e.msgctxt.value_or("-") + "|" + e.msgid + (e.plural ? "|P" : "|S");
      if (e.forms) {
        for (const auto& [form, id] : *e.forms) out += " " + std::to_string(form) + "=" + id;
      }
      for (const auto& s : e.spots) {
        out += "[" + s.directive + " " + std::to_string(s.form) + ":" + catalogue.substr(s.start, s.end - s.start) +
               "|" + s.line_end + "|" + s.missing_line_end + "]";
      }
      out += ";";
    }
  }
  return visible(out);
}

struct Case {
  const char* name;
  const char* catalogue;
  const char* expected;
};

class PoRegenScan : public ::testing::TestWithParam<Case> {};

TEST_P(PoRegenScan, FindsEachEntry) { EXPECT_EQ(scan(GetParam().catalogue), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Catalogues, PoRegenScan,
    ::testing::Values(
        Case{"header_charset",
             "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=ISO-8859-1\\n\"\n\nmsgid \"a\"\nmsgstr \"x\"\n",
             "H[UTF-8 0:ISO-8859-1||];-|a|S 0=a[msgstr 0:msgstr \"x\"\\n|\\n|];"},
        Case{"header_already_utf8", "\xEF\xBB\xBFmsgid \"\"\r\nmsgstr \"Content-Type: text/plain; charset=utf-8\\n\"\r\n",
             "H;"},
        Case{"entries_without_blank_lines",
             "msgctxt \"c\"\nmsgid \"a\"\nmsgstr \"\"\nmsgid \"b\"\nmsgstr \"\"\r\n\n#~ msgid \"o\"\n#~ msgstr \"p\"\n",
             "c|a|S 0=po-0[msgstr 0:msgstr \"\"\\n|\\n|];-|b|S 0=b[msgstr 0:msgstr \"\"\\r\\n|\\r\\n|];"},
        Case{"continued_strings", "msgid \"\"\n\"a\"\nmsgstr \"\"\n\"x\"\n  \"y\"\n#, flag\n",
             "-|a|S 0=a[msgstr 0:msgstr \"\"\\n\"x\"\\n  \"y\"\\n|\\n|];"},
        // A form spelt another way is written anew in its own spelling.
        Case{"plural_forms", "msgid \"n\"\nmsgid_plural \"ns\"\nmsgstr[0] \"\"\nmsgstr[01] \"\"\r",
             "-|n|P 0=n 1=n[1][msgstr[0] 0:msgstr[0] \"\"\\n|\\n|][msgstr[1] 1:|\\r|];"},
        // Ids as the reader gives them: a repeated message, an id marker.
        Case{"reader_ids", "msgid \"a\"\nmsgstr \"\"\n\nmsgid \"a\"\nmsgstr \"\"\n\n#. tesra-unit-id-v1:6869\nmsgid \"q\"\nmsgstr \"\"\n",
             "-|a|S 0=a[msgstr 0:msgstr \"\"\\n|\\n|];-|a|S 0=a#2[msgstr 0:msgstr \"\"\\n|\\n|];"
             "-|q|S 0=hi[msgstr 0:msgstr \"\"\\n|\\n|];"},
        Case{"no_final_line_end", "msgid \"a\"\nmsgstr \"\"", "-|a|S 0=a[msgstr 0:msgstr \"\"|\\n|];"},
        // White space beyond ASCII (U+3000, U+00A0, U+2028, U+2003)
        // around strings and as a blank line.
        Case{"unicode_white_space",
             "msgid \"a\"\xE3\x80\x80\nmsgstr \"\"\xC2\xA0\n\xE2\x80\xA8\nmsgid \"b\"\n"
             "\xE2\x80\x83\"c\xC2\xA0\"\xC2\xA0\xE3\x80\x80\nmsgstr \"\"\n",
             "-|a|S 0=a[msgstr 0:msgstr \"\"\xC2\xA0\\n|\\n|];-|bc\xC2\xA0|S 0=bc\xC2\xA0[msgstr 0:msgstr \"\"\\n|\\n|];"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Each entry's state ("F" fuzzy, "A" active), the edit that turns it
// ("[replaced bytes>written text]") and the text each form holds ("=text",
// "~" for none).
std::string states(const std::string& catalogue) {
  TempPath file(catalogue);
  tesra::po::PoRegenScanner scanner(file.path, "'F'", 1000);
  std::string out;
  while (true) {
    const auto batch = scanner.next_entries(2);
    if (batch.empty()) break;
    for (const auto& e : batch) {
      if (e.header) continue;
      const auto& edit = e.state_edit;
      out += std::string(e.fuzzy ? "F" : "A") + "[" + catalogue.substr(edit.start, edit.end - edit.start) + ">" +
             edit.directive + "]";
      for (const auto& spot : e.spots) out += spot.text ? "=" + *spot.text : std::string("~");
      out += ";";
    }
  }
  return visible(out);
}

class PoRegenState : public ::testing::TestWithParam<Case> {};

TEST_P(PoRegenState, TurnsTheEntrysFuzzyFlag) { EXPECT_EQ(states(GetParam().catalogue), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Catalogues, PoRegenState,
    ::testing::Values(
        // An active entry gains the flag on a line of its own before its
        // previous lines and keywords, or first on its flags line.
        Case{"active", "#: a.c:1\nmsgid \"a\"\nmsgstr \"x\"\n", "A[>#, fuzzy\\n]=x;"},
        Case{"active_previous", "# t\r\n#| msgid \"o\"\r\nmsgid \"a\"\r\nmsgstr \"\"\r\n",
             "A[>#, fuzzy\\r\\n]=;"},
        Case{"active_flags", "#, c-format\n#| msgid \"o\"\nmsgid \"a\"\nmsgstr \"x\"\n",
             "A[#, c-format\\n>#, fuzzy, c-format\\n]=x;"},
        // A fuzzy one loses the flag (a line left empty goes) and its
        // previous lines, every other line kept.
        Case{"fuzzy", "#, fuzzy\n#| msgctxt \"c\"\n#| msgid \"o\"\nmsgid \"a\"\nmsgstr \"x\"\n",
             "F[#, fuzzy\\n#| msgctxt \"c\"\\n#| msgid \"o\"\\n>]=x;"},
        Case{"fuzzy_among_flags", "#. x\r\n#,c-format,fuzzy ,no-wrap\r\n#|msgid \"o\"\r\nmsgid \"a\"\r\nmsgstr \"x\"\r\n",
             "F[#,c-format,fuzzy ,no-wrap\\r\\n#|msgid \"o\"\\r\\n>#, c-format, no-wrap\\r\\n]=x;"},
        Case{"fuzzy_apart", "#, fuzzy\n#. between\n#| msgid \"o\"\n#, range: 0..9\nmsgid \"a\"\nmsgstr \"x\"\n",
             "F[#, fuzzy\\n#. between\\n#| msgid \"o\"\\n>#. between\\n]=x;"},
        // The text of each form the entry holds; none for a form written
        // anew (spelt another way).
        Case{"plural_texts", "msgid \"n\"\nmsgid_plural \"ns\"\nmsgstr[0] \"\"\n\"x\"\nmsgstr[01] \"y\"\n",
             "A[>#, fuzzy\\n]=x~;"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Whether each entry's flags have gettext's checks compare its format
// ("C") or not ("-").
std::string format_checks(const std::string& catalogue) {
  TempPath file(catalogue);
  tesra::po::PoRegenScanner scanner(file.path, "'F'", 1000);
  std::string out;
  while (true) {
    const auto batch = scanner.next_entries(2);
    if (batch.empty()) break;
    for (const auto& e : batch) {
      if (!e.header) out += e.format_checked ? "C" : "-";
    }
  }
  return out;
}

class PoRegenFormatCheck : public ::testing::TestWithParam<Case> {};

TEST_P(PoRegenFormatCheck, TellsAFormatGettextChecks) {
  EXPECT_EQ(format_checks(GetParam().catalogue), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Catalogues, PoRegenFormatCheck,
    ::testing::Values(
        Case{"c_format", "#, c-format\nmsgid \"a\"\nmsgstr \"\"\n", "C"},
        Case{"among_flags_on_a_second_line",
             "#, fuzzy\r\n#,no-wrap , python-brace-format\r\nmsgid \"a\"\r\nmsgstr \"\"\r\n", "C"},
        Case{"none", "#, fuzzy, no-wrap\nmsgid \"a\"\nmsgstr \"\"\n", "-"},
        // told not to check, or that it may be one: nothing checked
        Case{"no_or_possible",
             "#, no-c-format\nmsgid \"a\"\nmsgstr \"\"\n\n#, possible-c-format\nmsgid \"b\"\nmsgstr \"\"\n", "--"},
        // a flag's name in a comment of another kind is no flag
        Case{"in_a_comment", "# c-format\n#. python-format\nmsgid \"a\"\nmsgstr \"\"\n", "-"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PoRegenScan, RefusesTextItCannotCarry) {
  EXPECT_THROW(scan("msgid \"a\xff\"\nmsgstr \"\"\n"), tesra::MessageError);
  // A block of exactly the limit's characters, and one more.
  EXPECT_EQ(scan("msgid \"a\"\nmsgstr \"\"\n", 20), "-|a|S 0=a[msgstr 0:msgstr \"\"\\n|\\n|];");
  EXPECT_THROW(scan("msgid \"a\"\nmsgstr \"x\"\n", 20), tesra::MessageError);
}

// A message's entries in contexts are counted with its entry without one;
// a message held without a context alone, the header and obsolete entries
// are not counted; blocks without blank lines between them are entries of
// their own, and a message continued over lines is read whole.
TEST(PoRegenScan, CountsTheEntriesOfAMessageInContexts) {
  TempPath file(
      "msgid \"\"\nmsgstr \"Language: fr\\n\"\n\n"
      "msgctxt \"a\"\nmsgid \"M\"\nmsgstr \"\"\nmsgctxt \"b\"\nmsgid \"\"\n\"M\"\nmsgstr \"\"\n\n"
      "msgid \"M\"\nmsgstr \"\"\n\n"
      "msgid \"alone\"\nmsgstr \"\"\n\n"
      "msgctxt \"a\"\nmsgid \"once\"\nmsgid_plural \"twice\"\nmsgstr[0] \"\"\n\n"
      "#~ msgctxt \"c\"\n#~ msgid \"M\"\n#~ msgstr \"\"\n");
  const auto counts = tesra::po::po_messages_in_contexts(file.path, "'F'", 1000);
  EXPECT_EQ(counts, (std::unordered_map<std::string, std::uint64_t>{{"M", 3}, {"once", 1}}));
  EXPECT_THROW(tesra::po::po_messages_in_contexts(file.path, "'F'", 10), tesra::MessageError);
}

}  // namespace
