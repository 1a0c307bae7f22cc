// The PO catalogue of a document in the layout `write.po` has always
// written: strings folded at 78 columns the way polib folds them, comments
// before references and flags, the (msgctxt, msgid) key rule with the unit
// id as context, plural forms placed by explicit index, category and "[N]"
// suffix. The conversions' own PO layout (write_po_entry) stays as it is.
//
//   PoCatalogue catalogue(target_locale);
//   for (const auto& [id, unit] : units) {
//     if (catalogue.add(id, unit) == PoCatalogueStep::Declined) ... the host writes it
//   }
//   ... the header, from the document and the header units ...
//   if (!catalogue.settle(indexes, nplurals, pad_forms)) ... the host writes it
//   catalogue.write(out, fallback, tick);
//
// The catalogue declines (rather than fails) whatever it does not reproduce
// to the byte and every fault of the content, before anything is written:
// the host writer then writes the document, or names the fault with the
// unit that holds it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tesra/po.hpp"
#include "tesra/record.hpp"
#include "tesra/text_set.hpp"

namespace tesra::text {
class NativeOutput;
}

namespace tesra::po {

// `text` with each code of `parts` that shows its content (a code of an
// interchange file whose content is the native code it stands for: `%s` in
// a `ph`, `<b>` in a `bpt`) standing there as that content; `text` as it is
// where none does, or where its text parts no longer spell it (its codes
// written as tokens, say).
std::string shown_text(const std::string& text, const std::vector<PartRecord>& parts, const TagMap& tag_map);

// What places one plural variant: its explicit index, its category, its
// id's "[N]" suffix; and its translation.
struct PoCatalogueForm {
  std::optional<std::uint32_t> explicit_index;
  std::optional<PluralCategoryCode> category;
  std::optional<std::uint32_t> suffix_index;
  std::string target;
};

struct PoCatalogueEntry {
  std::optional<std::string> msgctxt;
  std::string msgid;
  std::string msgid_plural;
  std::string msgstr;
  std::string extracted;   // "#." lines, joined by LF
  std::string translator;  // "#" lines, joined by LF
  std::vector<std::string> flags;
  std::vector<PoReference> references;
  std::optional<std::string> previous_msgctxt;
  std::optional<std::string> previous_msgid;
  std::optional<std::string> previous_msgid_plural;
  bool obsolete = false;
  bool plural = false;
  std::string unit_id;                           // of the unit that opened it, told in a refusal
  std::vector<PoCatalogueForm> forms;            // plural entries, in unit order
  std::map<std::uint32_t, std::string> msgstr_plural;  // set by settle()
};

enum class PoCatalogueStep : std::uint8_t { Entry, Header, Declined };

// Texts mapped to numbers in one open-addressing table of plain slots, the
// texts back to back in one buffer: nothing is allocated per text, so the
// million keys of a large catalogue are made and dropped at the cost of a
// few blocks. Hashes are keyed from the OS random source (crafted texts
// cannot force long probe chains).
class PoTextTable {
 public:
  PoTextTable();
  // The number held for `text`, and whether it was new (then `value`).
  std::pair<std::uint32_t, bool> emplace(std::string_view text, std::uint32_t value);

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t value = kVacant;
  };
  static constexpr std::uint32_t kVacant = 0xFFFFFFFFu;
  void grow();
  std::uint64_t k0_, k1_;
  std::vector<Slot> slots_;
  std::string texts_;
  std::size_t count_ = 0;
};

// The gettext plural index of each category of the rule locale.
using PoCategoryIndexes = std::vector<std::pair<PluralCategoryCode, std::uint32_t>>;

// Renders an entry the native layout cannot fold exactly (a long comment or
// reference line, a long text with a hyphen beside non-ASCII letters).
using PoEntryFallback = std::function<std::string(const PoCatalogueEntry&)>;

class PoCatalogue {
 public:
  // A `streamed` catalogue (build_streamed and claim_streamed) keeps its
  // message keys in bounded memory, the others on disk.
  explicit PoCatalogue(std::optional<std::string> target_locale, bool streamed = false);
  ~PoCatalogue();
  PoCatalogue(PoCatalogue&&) noexcept;
  PoCatalogue& operator=(PoCatalogue&&) noexcept;

  // One unit of the document, in order. Header: the unit holds the gettext
  // header (the caller merges it). Declined: the catalogue is no longer usable.
  PoCatalogueStep add(const std::string& unit_id, const UnitRecord& unit);
  // The distinct target locales of the units read (at most two are kept).
  const std::vector<std::string>& seen_locales() const { return seen_locales_; }
  // The most forms a plural entry gets with these indexes and no declared
  // count (0 without plural entries); nullopt when it would fail.
  std::optional<std::uint32_t> most_plural_forms(const PoCategoryIndexes& indexes) const;
  // The highest index a form's own number (its gettext index, else its id's
  // suffix) places it at; -1 for none.
  std::int64_t highest_form_index() const { return highest_form_index_; }
  // Places the plural forms and checks every entry's size; false: declined.
  // A translated plural that has no form for a category of the rule, which
  // no other form fills, is made fuzzy and told by forms_left_out().
  bool settle(const PoCategoryIndexes& indexes, std::optional<std::uint32_t> nplurals,
              std::uint32_t pad_forms);
  // The plural entries settle() made fuzzy: the unit that opened each, and
  // the categories it has no form for, in entry order.
  const PoFormsLeftOut& forms_left_out() const { return forms_left_out_; }
  // Each entry after a blank line; `tick` runs every 1024 entries.
  void write(text::NativeOutput& out, const PoEntryFallback& fallback,
             const std::function<void()>& tick) const;
  std::size_t size() const { return entries_.size(); }

  // A document written entry by entry, in unit order (a streamed file), one
  // singular unit at a time, in two steps. First, on any thread, beside the
  // other units: its entry built and checked as settle() checks it, into
  // `entry`, and the id its key is claimed for, into `claim_id` (Entry).
  // Header as add(); a plural unit is Declined (its forms may come from
  // anywhere in the document), as is whatever add() declines.
  static PoCatalogueStep build_streamed(const std::optional<std::string>& target_locale,
                                        const std::string& unit_id, const UnitRecord& unit,
                                        PoCatalogueEntry& entry, std::string& claim_id);
  // Then, in unit order: the unit's target locales noted and the entry's
  // key claimed. False: declined. `changed`: the claim gave the entry a
  // context of its own (and a marker), so that its text is to be rendered
  // again. Not to be mixed with add() on one catalogue.
  bool claim_streamed(const UnitRecord& unit, PoCatalogueEntry& entry, const std::string& claim_id,
                      bool& changed);

 private:
  bool add_singular(const std::string& unit_id, const UnitRecord& unit);
  bool add_plural(const std::string& unit_id, const UnitRecord& unit);
  bool take_key(const std::optional<std::string>& msgctxt, const std::string& msgid);
  bool claim_key(PoCatalogueEntry& entry, const std::string& unit_id, bool* changed = nullptr);
  void note_locales(const UnitRecord& unit);

  std::optional<std::string> target_locale_;
  // A deque: growing never moves the entries built so far, which at a few
  // hundred thousand entries would take tens of milliseconds in one step.
  std::deque<PoCatalogueEntry> entries_;
  PoTextTable groups_;   // plural group -> entry
  PoTextTable keys_;     // (msgctxt, msgid) of the messages written
  std::unique_ptr<SpilledTextSet> streamed_keys_;  // the same, of a streamed catalogue
  std::string key_;      // the key being looked up
  std::vector<std::string> seen_locales_;
  bool declined_ = false;
  std::int64_t highest_form_index_ = -1;
  PoFormsLeftOut forms_left_out_;
};

// The text polib gives a field of an entry folded at 78 columns, without the
// final line end; nullopt when only polib itself can fold it. Every line
// starts with `prefix`; the width is reckoned with the name `width_name`
// (polib reckons a previous field by its attribute's name).
std::optional<std::string> render_catalogue_field(std::string_view name, std::string_view plural_index,
                                                  std::string_view field, std::string_view prefix = "",
                                                  std::string_view width_name = {});
// The whole entry as polib renders it (ending with a line end); nullopt as above.
std::optional<std::string> render_catalogue_entry(const PoCatalogueEntry& entry);

}  // namespace tesra::po
