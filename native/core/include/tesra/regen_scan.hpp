// Where a regeneration puts translations in a TMX or XLIFF original.
//
// The scanner reads the original once, as a stream, and hands out its
// records (TMX `tu`, XLIFF 1.2 `trans-unit`, XLIFF 2 `unit`), each with the
// places where a translation goes: the byte range of the stream to replace
// and the markup to write around the translation there. Everything outside
// those ranges is the caller's to copy byte for byte, so the output keeps
// the original's own bytes wherever no translation is written.
//
//   RegenScanner scanner(std::make_unique<xml::FdSource>(fd), RegenShape::Tmx);
//   while (auto batch = scanner.next_records(256); !batch.empty())
//     for (const RegenRecord& r : batch) ...
//
// Offsets count bytes of the UTF-8 stream the tokenizer reads (see
// xml_pull.hpp): the file's own bytes when `transcoded()` is false.
// Malformed XML is an InterchangeError of kind Xml.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tesra/interchange.hpp"

namespace tesra::xml {
class PullParser;
class ByteSource;
}  // namespace tesra::xml

namespace tesra::interchange {

enum class RegenShape : std::uint8_t { Tmx, Xliff1, Xliff2 };

// An attribute of a start tag that tells a translation's state (XLIFF 1.2
// `approved`, `state`; XLIFF 2 `state`): the stream bytes of its value when
// `present`, else the place where one is added (after the tag's last
// attribute). Not `placed` where there is no such tag, or where its place is
// not known (a tag with a line end written as a lone CR).
struct RegenMark {
  bool placed = false;
  bool present = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string value;  // as read, unescaped
  // Where `present`: the start of the whole attribute, the space before its
  // name included (it ends past the closing quote, at `end` + 1).
  std::uint64_t attribute_start = 0;
};

// One place a translation goes: the stream bytes [start, end) are replaced
// by `before`, the translation's markup, then `after`. `before` and `after`
// hold line ends as LF.
struct RegenSpot {
  // TMX: the variant's language; XLIFF 2: the segment's id.
  std::string label;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string before;
  std::string after;
  // XLIFF: the prefix ("xlf:", or empty) the target is written with, for
  // the inline codes written inside it.
  std::string prefix;
  // With a reader beside: the id the reader gave the unit of this place
  // (TMX: of its record), and (XLIFF) a 64-bit hash of what makes it a copy
  // of another unit (its file's resource, its ids and its source).
  std::string unit_id;
  std::uint64_t identity = 0;
  // With a reader beside: the content of the place's source (XLIFF: its
  // unit's or segment's; TMX: its record's source variant's), [start, end),
  // both 0 where it has none: what the inline codes of a target stand for.
  std::uint64_t source_start = 0;
  std::uint64_t source_end = 0;
  // XLIFF: the marks of the translation's state, all before `start`: the
  // trans-unit's `approved` (1.2), and the `state` of the target's start tag
  // (1.2; not placed for a new target, whose tag is in `before`) or of the
  // segment's (2).
  RegenMark approved;
  RegenMark state;
  // XLIFF 2: the segment's `subState`, which refines its `state`.
  RegenMark sub_state;
  // XLIFF: the target is written new (its start tag in `before`).
  bool new_target = false;
  // XLIFF 1.2: the unit's catalogue flags name "fuzzy" (read as a draft
  // where its marks do not say it is done).
  bool fuzzy_flag = false;
  // XLIFF 1.2: the gettext plural group ("x-gettext-plurals") the unit is a
  // form of, numbered in the document from 1 (0: none); on the group's first
  // form, the group's own `approved` (other tools read a plural's state
  // there).
  std::uint64_t plural_group = 0;
  RegenMark group_approved;
};

// One edit of the original: its stream bytes [start, end) replaced by `text`.
struct RegenEdit {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;
};

// The edits that make the marks of `spot` tell the state `status` (a status
// code) of a translation written there (`has_text`: holding text), as the
// XLIFF writers write it: 1.2 `approved` and the target's `state`, 2 the
// segment's `state`; in order, all before the spot's start. A new 1.2
// target's state goes into `before` (its start tag). None where the marks
// already read as that state, or for a translation of state new or unknown
// (the original's marks stay); false where a mark to write has no known
// place (nothing is then written). A translation that is merely done
// ("translated", all a catalogue can tell) over a target whose marks say
// more (reviewed, approved, or a state word of the file's own that the
// library does not read, such as an XLIFF 1.2 "x-" state) keeps those marks
// where `text_kept()` tells that it leaves the target's text as it was:
// nothing tells that a reviewer's word was taken back. `text_kept` is asked
// only then. An XLIFF 2 `subState` goes with a `state` written anew: it
// refined the state that was there.
bool state_edits(RegenShape shape, const RegenSpot& spot, std::uint8_t status, bool has_text,
                 std::vector<RegenEdit>& edits, std::string& before, const std::function<bool()>& text_kept);
// The state the marks of an XLIFF spot read as for a translation holding
// text ("new" for a target written new).
std::string_view marks_read(RegenShape shape, const RegenSpot& spot);
// The XLIFF 2 state a segment holding a translation of the status (a status
// name) is written with (draft and rejected: not yet to be used); nullopt
// for none (new, unknown: the original's state stays).
std::optional<std::string_view> xliff2_state_for_status(std::string_view status);

// The `approved` of a gettext plural group, settled from the states its
// forms are left in: `note` each form in turn, then `edit`.
struct PluralApproval {
  std::uint64_t group = 0;  // the group noted (0: none)
  RegenMark mark;
  bool changed = false;  // a form's marks were written
  bool draft = false;    // a form holds a translation not done
  bool done = true;      // every form is done
  // Starts the group of `spot`, its first form (false where the spot does
  // not start a group whose mark has a known place).
  bool start(const RegenSpot& spot);
  // Notes a form's state (a status name), as its marks read after the
  // splice (`written`: they were written).
  void note(std::string_view status, bool written);
  // The edit that makes the group's `approved` tell its forms' state, where
  // their marks were written: "no" where one holds a translation not done,
  // "yes" where every form is done; none where it tells it already.
  std::optional<RegenEdit> edit() const;
};

struct RegenRecord {
  // The record's own id attribute (`tuid`, `id`), unescaped.
  std::string raw_id;
  // XLIFF: the position of the innermost enclosing `file` (-1: outside any
  // file); TMX: 0.
  std::int64_t file_index = 0;
  // XLIFF 1.2: that file's `target-language`; XLIFF 2: the root's
  // `trgLang`; TMX: empty.
  std::string language;
  // TMX: one per variant holding a `seg`; XLIFF 1.2: one (its target);
  // XLIFF 2: one per segment.
  std::vector<RegenSpot> spots;
};

class RegenScanner {
 public:
  RegenScanner(std::unique_ptr<xml::ByteSource> source, RegenShape shape);
  // With the engine's reader of the same document beside: each place gets
  // the id of the reader's unit for it. A record whose id (or file) the
  // reader's next unit does not share is a MessageError `mismatch`.
  RegenScanner(std::unique_ptr<xml::ByteSource> source, RegenShape shape,
               std::unique_ptr<InterchangeReader> reader, std::string mismatch);
  ~RegenScanner();
  RegenScanner(const RegenScanner&) = delete;
  RegenScanner& operator=(const RegenScanner&) = delete;

  // Up to n records; empty at the end of the document.
  std::vector<RegenRecord> next_records(std::size_t n);
  // The encoding the tokenizer reads (canonical WHATWG name) and whether
  // its offsets are those of a transcoded stream.
  const std::string& encoding() const;
  bool transcoded() const;
  RegenShape shape() const;
  // With a reader beside: the source language it has read (from the header,
  // else from the first unit), or nullopt.
  std::optional<std::string> source_locale() const;

 private:
  struct State;
  std::unique_ptr<xml::ByteSource> source_;
  std::unique_ptr<xml::PullParser> parser_;
  std::unique_ptr<State> state_;
  std::unique_ptr<InterchangeReader> reader_;
  std::string mismatch_;
  // TMX: the last variant language found to be the source language's.
  std::string source_label_;
  // XLIFF: the ids the reader gives, settled batch by batch.
  UniqueUnitIds unit_ids_;
  // XLIFF: the reader's batch after next, read on a thread of its own, and
  // the next batch, its ids settled on another (declared after the reader
  // and the ids, so that both are waited for before those go; the settling
  // first, as it may start a read).
  std::future<InterchangeBatch> read_;
  std::future<InterchangeBatch> settled_;
  std::vector<InterchangeUnit> units_;
  std::size_t next_unit_ = 0;
  bool units_done_ = false;
  std::future<InterchangeBatch> read_ahead(std::vector<InterchangeUnit> spent);
  std::future<InterchangeBatch> settle_ahead(std::vector<InterchangeUnit> spent);
  void settle_ids(InterchangeBatch& batch);
  void line_up(RegenRecord& record);
  InterchangeUnit* next_unit();
};

}  // namespace tesra::interchange
