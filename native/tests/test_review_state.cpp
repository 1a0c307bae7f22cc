// A translation's review state as the engine writes it: the marks an XLIFF
// regeneration makes tell it, a gettext plural group's `approved` following
// its forms, and what a catalogue shows and flags.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tesra/codecs.hpp"
#include "tesra/po.hpp"
#include "tesra/po_catalogue.hpp"
#include "tesra/record.hpp"
#include "tesra/regen_scan.hpp"
#include "tesra/xml_pull.hpp"

namespace {

using tesra::interchange::PluralApproval;
using tesra::interchange::RegenEdit;
using tesra::interchange::RegenRecord;
using tesra::interchange::RegenScanner;
using tesra::interchange::RegenShape;
using tesra::interchange::RegenSpot;

std::vector<RegenRecord> records_of(RegenShape shape, const std::string& xml) {
  RegenScanner scanner(std::make_unique<tesra::xml::MemorySource>(xml), shape);
  return scanner.next_records(16);
}

// `xml` with `edits` (in order, none overlapping) made.
std::string edited(const std::string& xml, const std::vector<RegenEdit>& edits) {
  std::string out;
  std::uint64_t at = 0;
  for (const RegenEdit& edit : edits) {
    out.append(xml, at, edit.start - at).append(edit.text);
    at = edit.end;
  }
  return out.append(xml, at);
}

// The record of `xml` (one unit, one place) with its marks made to tell a
// translation "T" of `status`, written in its place; "left" where no mark
// has a known place.
std::string marked(RegenShape shape, const std::string& xml, std::string_view status, bool has_text,
                   bool text_kept = false) {
  const std::vector<RegenRecord> records = records_of(shape, xml);
  const RegenSpot& spot = records.at(0).spots.at(0);
  std::vector<RegenEdit> edits;
  std::string before = spot.before;
  if (!tesra::interchange::state_edits(shape, spot, *tesra::parse_status_name(status), has_text, edits, before,
                                           [&] { return text_kept; })) {
    return "left";
  }
  edits.push_back({spot.start, spot.end, before + "T" + spot.after});
  return edited(xml, edits);
}

struct MarksCase {
  const char* name;
  RegenShape shape;
  const char* unit;  // within the document's body
  const char* status;
  bool has_text;
  const char* written;  // the unit as written
};

std::string xliff_of(RegenShape shape, const std::string& unit) {
  return shape == RegenShape::Xliff2 ? "<xliff trgLang=\"de\"><file id=\"f\">" + unit + "</file></xliff>"
                                     : "<xliff><file target-language=\"de\"><body>" + unit + "</body></file></xliff>";
}

class StateEdits : public ::testing::TestWithParam<MarksCase> {};

TEST_P(StateEdits, MakeTheMarksTellTheTranslationsState) {
  const MarksCase& c = GetParam();
  EXPECT_EQ(marked(c.shape, xliff_of(c.shape, c.unit), c.status, c.has_text), xliff_of(c.shape, c.written));
}

INSTANTIATE_TEST_SUITE_P(
    Marks, StateEdits,
    ::testing::Values(
        MarksCase{"draft_over_approved", RegenShape::Xliff1,
                  "<trans-unit id=\"u\" approved=\"yes\"><source>s</source><target state=\"final\">t</target>"
                  "</trans-unit>",
                  "draft", true,
                  "<trans-unit id=\"u\" approved=\"no\"><source>s</source><target "
                  "state=\"needs-review-translation\">T</target></trans-unit>"},
        MarksCase{"rejected_with_text", RegenShape::Xliff1,
                  "<trans-unit id=\"u\"><source>s</source><target state=\"translated\">t</target></trans-unit>",
                  "rejected", true,
                  "<trans-unit id=\"u\" approved=\"no\"><source>s</source><target "
                  "state=\"needs-translation\">T</target></trans-unit>"},
        MarksCase{"reviewed_over_draft", RegenShape::Xliff1,
                  "<trans-unit id=\"u\" approved=\"no\"><source>s</source>"
                  "<target state=\"needs-review-translation\">t</target></trans-unit>",
                  "reviewed", true,
                  "<trans-unit id=\"u\" approved=\"yes\"><source>s</source><target state=\"signed-off\">T</target>"
                  "</trans-unit>"},
        MarksCase{"approved_new_target", RegenShape::Xliff1, "<trans-unit id=\"u\"><source>s</source></trans-unit>",
                  "approved", true,
                  "<trans-unit id=\"u\" approved=\"yes\"><source>s</source><target state=\"final\">T</target>"
                  "</trans-unit>"},
        // Marks that read as the state already are left byte for byte.
        MarksCase{"translated_as_read", RegenShape::Xliff1,
                  "<trans-unit id='u' approved='yes'><source>s</source><target state='translated'>t</target>"
                  "</trans-unit>",
                  "translated", true,
                  "<trans-unit id='u' approved='yes'><source>s</source><target state='translated'>T</target>"
                  "</trans-unit>"},
        // New and unknown translations leave the original's marks.
        MarksCase{"new_keeps_marks", RegenShape::Xliff1,
                  "<trans-unit id=\"u\" approved=\"yes\"><source>s</source><target state=\"final\">t</target>"
                  "</trans-unit>",
                  "new", true,
                  "<trans-unit id=\"u\" approved=\"yes\"><source>s</source><target state=\"final\">T</target>"
                  "</trans-unit>"},
        MarksCase{"xliff2_rejected_over_final", RegenShape::Xliff2,
                  "<unit id=\"u\"><segment state=\"final\"><source>s</source><target>t</target></segment></unit>",
                  "rejected", true,
                  "<unit id=\"u\"><segment state=\"initial\"><source>s</source><target>T</target></segment></unit>"},
        MarksCase{"xliff2_approved_new_state", RegenShape::Xliff2,
                  "<unit id=\"u\"><segment><source>s</source><target>t</target></segment></unit>", "approved",
                  true,
                  "<unit id=\"u\"><segment state=\"final\"><source>s</source><target>T</target></segment></unit>"},
        // A subState refined the state written over: it goes, wherever it stands.
        MarksCase{"xliff2_sub_state_goes_with_its_state", RegenShape::Xliff2,
                  "<unit id=\"u\"><segment state=\"final\" subState=\"a:b\"><source>s</source><target>t</target>"
                  "</segment></unit>",
                  "draft", true,
                  "<unit id=\"u\"><segment state=\"initial\"><source>s</source><target>T</target></segment></unit>"},
        MarksCase{"xliff2_sub_state_before_a_state_added", RegenShape::Xliff2,
                  "<unit id=\"u\"><segment subState=\"a:b\"><source>s</source><target>t</target></segment></unit>",
                  "reviewed", true,
                  "<unit id=\"u\"><segment state=\"reviewed\"><source>s</source><target>T</target></segment>"
                  "</unit>"},
        MarksCase{"xliff2_unknown_keeps_state", RegenShape::Xliff2,
                  "<unit id=\"u\"><segment state=\"reviewed\"><source>s</source><target>t</target></segment></unit>",
                  "unknown", true,
                  "<unit id=\"u\"><segment state=\"reviewed\"><source>s</source><target>T</target></segment>"
                  "</unit>"}),
    [](const ::testing::TestParamInfo<MarksCase>& info) { return std::string(info.param.name); });

// A done translation leaves marks that say more than a catalogue can where
// its text stays: a reviewer's, and a state word of the file's own.
TEST(StateEdits, ATranslatedTextKeptLeavesMarksThatSayMore) {
  const auto unit = [](const std::string& marks, const std::string& text) {
    return xliff_of(RegenShape::Xliff1, "<trans-unit id=\"u\"><source>s</source><target" + marks + ">" + text +
                                            "</target></trans-unit>");
  };
  for (const std::string marks : {" state=\"x-custom\"", " state=\"signed-off\""}) {
    EXPECT_EQ(marked(RegenShape::Xliff1, unit(marks, "t"), "translated", true, true), unit(marks, "T")) << marks;
  }
  EXPECT_EQ(marked(RegenShape::Xliff1, unit(" state=\"x-custom\"", "t"), "translated", true, false),
            xliff_of(RegenShape::Xliff1, "<trans-unit id=\"u\" approved=\"yes\"><source>s</source>"
                                         "<target state=\"translated\">T</target></trans-unit>"));
  // A target without a state of its own takes the catalogue's word.
  EXPECT_EQ(marked(RegenShape::Xliff1, unit("", "t"), "translated", true, true),
            xliff_of(RegenShape::Xliff1, "<trans-unit id=\"u\" approved=\"yes\"><source>s</source>"
                                         "<target state=\"translated\">T</target></trans-unit>"));
}

TEST(StateEdits, ATmxHasNoMarks) {
  const std::string tmx = "<tmx><body><tu><tuv xml:lang=\"de\"><seg>t</seg></tuv></tu></body></tmx>";
  EXPECT_EQ(marked(RegenShape::Tmx, tmx, "rejected", true),
            "<tmx><body><tu><tuv xml:lang=\"de\"><seg>T</seg></tuv></tu></body></tmx>");
}

struct Xliff2StateCase {
  const char* status;
  std::optional<std::string_view> state;
};

class Xliff2StateForStatus : public ::testing::TestWithParam<Xliff2StateCase> {};

TEST_P(Xliff2StateForStatus, NamesTheSegmentsState) {
  EXPECT_EQ(tesra::interchange::xliff2_state_for_status(GetParam().status), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(Statuses, Xliff2StateForStatus,
                         ::testing::Values(Xliff2StateCase{"new", std::nullopt}, Xliff2StateCase{"draft", "initial"},
                                           Xliff2StateCase{"translated", "translated"},
                                           Xliff2StateCase{"reviewed", "reviewed"},
                                           Xliff2StateCase{"approved", "final"},
                                           Xliff2StateCase{"rejected", "initial"},
                                           Xliff2StateCase{"unknown", std::nullopt}),
                         [](const ::testing::TestParamInfo<Xliff2StateCase>& info) {
                           return std::string(info.param.status);
                         });

struct GroupCase {
  const char* name;
  const char* approved;  // the group's own attribute, as the original holds it
  std::vector<std::pair<const char*, bool>> forms;  // (state, its marks were written)
  const char* head;  // the group's start tag settled
};

class PluralGroupApproval : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PluralGroupApproval, FollowsItsForms) {
  const GroupCase& c = GetParam();
  const std::string xml = std::string("<xliff><file target-language=\"de\"><body><group id=\"g\" "
                                      "restype=\"x-gettext-plurals\"") +
                          c.approved +
                          "><trans-unit id=\"g[0]\"><source>a</source></trans-unit>"
                          "<trans-unit id=\"g[1]\"><source>b</source></trans-unit></group></body></file></xliff>";
  const std::vector<RegenRecord> records = records_of(RegenShape::Xliff1, xml);
  PluralApproval approval;
  ASSERT_TRUE(approval.start(records.at(0).spots.at(0)));
  for (const auto& [state, written] : c.forms) approval.note(state, written);
  std::vector<RegenEdit> edits;
  if (const std::optional<RegenEdit> edit = approval.edit()) edits.push_back(*edit);
  const std::string out = edited(xml, edits);
  const std::size_t head = out.find("<group");
  EXPECT_EQ(out.substr(head, out.find('>', head) + 1 - head), c.head);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, PluralGroupApproval,
    ::testing::Values(
        GroupCase{"every_form_done", " approved=\"no\"", {{"translated", true}, {"approved", true}},
                  "<group id=\"g\" restype=\"x-gettext-plurals\" approved=\"yes\">"},
        GroupCase{"a_draft_form", " approved=\"yes\"", {{"translated", true}, {"draft", true}},
                  "<group id=\"g\" restype=\"x-gettext-plurals\" approved=\"no\">"},
        GroupCase{"a_rejected_form", " approved=\"yes\"", {{"reviewed", true}, {"rejected", true}},
                  "<group id=\"g\" restype=\"x-gettext-plurals\" approved=\"no\">"},
        GroupCase{"a_draft_form_left", "", {{"translated", true}, {"draft", false}},
                  "<group id=\"g\" restype=\"x-gettext-plurals\" approved=\"no\">"},
        // Neither all done nor any a draft: a form of no known state.
        GroupCase{"a_new_form", " approved=\"yes\"", {{"translated", true}, {"new", false}},
                  "<group id=\"g\" restype=\"x-gettext-plurals\" approved=\"yes\">"},
        // No form's marks written: the group's mark stays as it is.
        GroupCase{"nothing_written", " approved=\"yes\"", {{"draft", false}, {"draft", false}},
                  "<group id=\"g\" restype=\"x-gettext-plurals\" approved=\"yes\">"}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

struct FuzzyCase {
  const char* status;
  bool translated;
  bool fuzzy;
};

class PoWrittenFuzzy : public ::testing::TestWithParam<FuzzyCase> {};

TEST_P(PoWrittenFuzzy, NeverWritesATranslationNotDoneActive) {
  const FuzzyCase& c = GetParam();
  EXPECT_EQ(tesra::po::po_written_fuzzy(*tesra::parse_status_name(c.status), c.translated), c.fuzzy);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, PoWrittenFuzzy,
    ::testing::Values(FuzzyCase{"new", true, true}, FuzzyCase{"new", false, false}, FuzzyCase{"draft", true, true},
                      FuzzyCase{"draft", false, true}, FuzzyCase{"translated", true, false},
                      FuzzyCase{"reviewed", true, false}, FuzzyCase{"approved", true, false},
                      FuzzyCase{"rejected", true, true}, FuzzyCase{"rejected", false, false},
                      FuzzyCase{"unknown", true, false}),
    [](const ::testing::TestParamInfo<FuzzyCase>& info) {
      return std::string(info.param.status) + (info.param.translated ? "_with_text" : "_empty");
    });

tesra::TagRecord code(const char* name, std::optional<std::string> content) {
  tesra::TagRecord tag;
  tag.original_name = name;
  tag.original_text = std::move(content);
  return tag;
}

struct ShownCase {
  const char* name;
  const char* text;
  std::vector<tesra::PartRecord> parts;
  tesra::TagMap codes;
  const char* shown;
};

class ShownText : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownText, ShowsTheContentOfCodesThatHoldText) {
  const ShownCase& c = GetParam();
  EXPECT_EQ(tesra::po::shown_text(c.text, c.parts, c.codes), c.shown);
}

using tesra::CodePartRecord;
using tesra::TextPartRecord;

INSTANTIATE_TEST_SUITE_P(
    Codes, ShownText,
    ::testing::Values(
        ShownCase{"ph_content", "Press  now", {TextPartRecord{"Press "}, CodePartRecord{"1"}, TextPartRecord{" now"}},
                  {{"1", code("ph", "%s")}}, "Press %s now"},
        ShownCase{"pair_content",
                  "Open file",
                  {CodePartRecord{"b"}, TextPartRecord{"Open"}, CodePartRecord{"e"}, TextPartRecord{" file"}},
                  {{"b", code("xlf:bpt", "<b>")}, {"e", code("ept", "</b>")}},
                  "<b>Open</b> file"},
        // A `g` or an HTML element holds no text of its own: shown as it was.
        ShownCase{"g_shows_nothing", "Open file",
                  {CodePartRecord{"1"}, TextPartRecord{"Open"}, CodePartRecord{"2"}, TextPartRecord{" file"}},
                  {{"1", code("g", "<g>")}, {"2", code("g", "</g>")}}, "Open file"},
        ShownCase{"empty_content", "A B", {TextPartRecord{"A"}, CodePartRecord{"1"}, TextPartRecord{" B"}},
                  {{"1", code("ph", "")}}, "A B"},
        // The text no longer spelt by its parts (codes written as tokens).
        ShownCase{"tokens_in_text", "A {TESRA_P1} B",
                  {TextPartRecord{"A "}, CodePartRecord{"1"}, TextPartRecord{" B"}}, {{"1", code("ph", "%d")}},
                  "A {TESRA_P1} B"},
        // A repeated key: its last code, as a dict keeps it.
        ShownCase{"repeated_key", "A", {TextPartRecord{"A"}, CodePartRecord{"1"}},
                  {{"1", code("ph", "%s")}, {"1", code("ph", "%d")}}, "A%d"}),
    [](const ::testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

}  // namespace
