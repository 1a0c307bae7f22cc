// Where a regeneration puts translations in a PO catalogue.
//
// The scanner reads the catalogue once, line by line, cuts it into blocks
// as compilers do (at blank lines, and where a line after an entry's msgstr
// starts the next entry) and hands out each entry block's context, message
// and the byte ranges of its msgstr lines; everything else is the caller's
// to copy byte for byte. Obsolete entries and blocks without a message are
// left out. The header (the first entry, of an empty message without
// context) comes with the edit that makes its charset UTF-8, the encoding
// the catalogue is read and written in.
//
// The PO reader's entry parser runs beside the scan, so that each entry
// comes with the unit ids the reader gives its forms (worked out as the
// reader works them out, without building its units): a block is the
// reader's next entry when its context and message are that entry's; a
// block the reader made no entry of has none. `lined_up()` tells at the end
// whether every entry the reader gave was met.
//
//   PoRegenScanner scanner(path, shown_path, 67108864);
//   while (auto batch = scanner.next_entries(256); !batch.empty()) ...
//
// Offsets are the file's own bytes. Text that is not UTF-8 and a block over
// the character limit are tesra::MessageError; read failures tesra::IoError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tesra::po {

class PoLineInput;
struct PoReaderState;

// A msgstr directive of an entry: the bytes [start, end) are its lines,
// replaced by the new lines (ending with `line_end`). When the entry lacks
// the directive, start == end is the end of the block, where the lines are
// added, `missing_line_end` first when the block's last line has none.
struct PoRegenSpot {
  std::string directive;  // "msgstr" or "msgstr[N]"
  std::int64_t form = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string line_end;
  std::string missing_line_end;
  // The form's text as the catalogue holds it; nullopt when the entry has
  // no such form, or the block is not the reader's next entry.
  std::optional<std::string> text;
};

struct PoRegenEntry {
  // The header: `edits` hold its charset's replacement, if any, as a spot
  // whose `directive` is the text to write.
  bool header = false;
  std::optional<std::string> msgctxt;
  std::string msgid;
  bool plural = false;
  // The reader's ids of the entry's forms, by form; nullopt when the block
  // is not the reader's next entry.
  std::optional<std::vector<std::pair<std::int64_t, std::string>>> forms;
  // Singular: msgstr. Plural: msgstr[0], then every other form the block
  // names, in the order it names them.
  std::vector<PoRegenSpot> spots;
  // Whether a flags line of the entry holds `fuzzy`, and the edit that
  // turns it the other way, as gettext's tools write a reviewed or a draft
  // entry (`directive` is the text written over [start, end)): a fuzzy
  // entry loses the flag (a flags line left empty goes) and its "#|"
  // previous lines; an active one gains it first on its first flags line,
  // or on a new "#, fuzzy" line before its previous lines and keywords.
  bool fuzzy = false;
  PoRegenSpot state_edit;
  // Whether a flag has gettext's checks compare the entry's format
  // ("c-format", "python-format"...), which refuse an empty form of a
  // plural beside translated ones.
  bool format_checked = false;
  // The formats whose placeholders gettext's checks compare, that
  // po_formats_kept knows (PoCheckedFormat bits), and, where there are any,
  // the entry's msgid_plural (nullopt for a singular).
  std::uint32_t checked_formats = 0;
  std::optional<std::string> msgid_plural;
  // The counts its "range:" flag gives, where it has one and checked formats.
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
};

// Whether a translation of status `status` makes its catalogue entry fuzzy
// (a draft or a rejected one), active (translated, reviewed or approved), or
// leaves the entry's flag as the catalogue has it (nullopt: new, unknown).
std::optional<bool> po_fuzzy_of_status(std::uint8_t status) noexcept;

// Appends the lines of `directive` ("msgstr", "msgstr[1]") holding `value`,
// each ending with `line_end`: one line, or, when the value breaks a line
// before its end, an empty first string and one string per line after it,
// as gettext writes them. The escapes are those gettext reads; any other
// control character is written in octal.
void append_po_directive_lines(std::string& out, std::string_view directive, std::string_view value,
                               std::string_view line_end);

class PoRegenScanner {
 public:
  // `messages_only`: each entry comes with its context and message alone
  // (no spots, state or reader's ids), as a count of the catalogue's
  // messages needs them; `lined_up()` then tells nothing.
  PoRegenScanner(const std::string& path, std::string shown_path, std::uint64_t max_block_characters,
                 bool messages_only = false);
  ~PoRegenScanner();
  PoRegenScanner(const PoRegenScanner&) = delete;
  PoRegenScanner& operator=(const PoRegenScanner&) = delete;

  // Up to n entries; empty at the end of the catalogue.
  std::vector<PoRegenEntry> next_entries(std::size_t n);
  // After the last entry: whether the reader has no entry left unmet.
  bool lined_up();
  // The catalogue's "Language" header field (the first one), or nullopt.
  std::optional<std::string> language() const;
  // The catalogue's "Plural-Forms" header field (the first one); empty without one.
  const std::string& plural_forms() const noexcept { return plural_forms_; }
  // Whether the forms of an entry of the catalogue (each form's index and
  // text) keep the placeholders of its message (`msgid`, `msgid_plural`)
  // for its `checked_formats`, by the catalogue's plural rule
  // (po_formats_kept).
  bool formats_kept(std::uint32_t checked_formats, std::string_view msgid,
                    std::optional<std::string_view> msgid_plural,
                    const std::vector<std::pair<std::int64_t, std::string_view>>& forms,
                    std::optional<std::pair<std::int64_t, std::int64_t>> range) const;

 private:
  struct Line {
    std::uint64_t offset;
    std::uint64_t number;  // from 1, as the reader counts them in its errors
    std::string text;
  };
  void flush(std::vector<PoRegenEntry>& out);
  void flush_block(std::span<const Line> block, std::vector<PoRegenEntry>& out);
  static void state_edit_of(std::span<const Line> block, PoRegenEntry& entry);
  // An entry of the reader's, with the ids of its forms.
  struct ReaderEntry {
    std::optional<std::string> msgctxt;
    std::string msgid;
    std::vector<std::pair<std::int64_t, std::string>> forms;
    std::vector<std::pair<std::int64_t, std::string>> texts;  // each form's text
  };
  ReaderEntry* peek();
  void line_up(PoRegenEntry& entry);

  std::unique_ptr<PoLineInput> input_;
  std::unique_ptr<PoReaderState> reader_;
  // The forms the catalogue's plural rule sends many counts to (po_plural_forms_often).
  std::vector<bool> often_;
  std::string plural_forms_;
  std::optional<ReaderEntry> ahead_;
  bool reader_done_ = false;
  std::string path_;
  std::string shown_path_;
  std::uint64_t max_block_characters_;
  bool messages_only_ = false;
  std::uint64_t offset_ = 0;
  std::uint64_t line_number_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool header_seen_ = false;
  bool has_msgstr_ = false;
  // The last line is a keyword alone, whose string follows on the next
  // lines: blank lines before it stay in the block.
  bool awaiting_string_ = false;
  std::uint64_t block_characters_ = 0;
  std::vector<Line> block_;  // the block's lines: the first block_lines_ of these
  std::size_t block_lines_ = 0;
  static constexpr std::size_t kKeptLineBytes = 65536;
  std::string line_;
};

// By message, how many entries of the catalogue hold it where an entry in a
// context holds it: its entries in contexts, and the one without a context
// where there is one (entries as `PoRegenScanner` reads them; the header and
// obsolete entries are none). A message no entry holds in a context is left
// out. Errors as `PoRegenScanner` tells them.
std::unordered_map<std::string, std::uint64_t> po_messages_in_contexts(const std::string& path,
                                                                       std::string shown_path,
                                                                       std::uint64_t max_block_characters);

}  // namespace tesra::po
