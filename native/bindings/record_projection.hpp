// Projection of unit records before they become host objects.
//
// The host projects every unit a reader hands out (tesra.parsers.projection):
// placeholders, and inline codes when asked, become tokens. Done on the
// records, before they are built, the same work spares reading the built
// units back into records and building them a second time. A
// RecordProjection gives the record of the unit the host's projection would
// give for the same switches and syntax names, with the default limits and
// each unit's gettext flags taken from its "flags" extension; units that
// projection leaves unchanged cost one scan of their texts.
//
//   RecordProjection projection(runtime_obj, inline_obj, syntaxes_obj);  // lock held; may raise
//   {
//     py::gil_scoped_release nogil;                    // or not: project() needs no lock
//     auto projected = projection.project(std::move(record));
//     if (!projected) ...;   // ValueError(ph::format_error(projected.error())) once the lock is back
//   }
//
// One RecordProjection serves one thread at a time.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "borrow.hpp"
#include "bridge.hpp"
#include "tesra/placeholder.hpp"
#include "tesra/record.hpp"

namespace tesra::bindings {

class RecordProjection {
 public:
  // The switches must be booleans and `syntaxes` None or a tuple or list of
  // str (TypeError otherwise); an unknown syntax name is a ValueError with
  // the engine's message.
  RecordProjection(pybind11::handle runtime_placeholders, pybind11::handle inline_placeholders,
                   pybind11::handle syntaxes);

  bool runtime_placeholders() const noexcept { return options_.runtime_placeholders; }

  placeholder::Result<UnitRecord> project(UnitRecord unit);

  // Projects `unit` in place; false, leaving it as it was, when its
  // projection fails. Needs no lock: a reader may project its units on the
  // thread that parses them, ahead of the host building them.
  bool project_in_place(UnitRecord& unit);

  // Whether project() gives `unit` back as it is, known from one scan: no
  // inline tags or plural forms anywhere, and texts within the input limit
  // in which, when runtime placeholders are projected, none can start.
  bool leaves_unchanged(const UnitRecord& unit) const noexcept;

 private:
  const placeholder::Options* options_for(const UnitRecord& unit,
                                          std::optional<placeholder::Error>& error);

  std::vector<std::string> syntaxes_;
  placeholder::Options options_;  // for units without gettext flags
  // The options of the last gettext flags met: a catalogue's units share a
  // handful of flag texts, usually in runs.
  std::optional<std::string> last_flags_;
  placeholder::Options last_flag_options_;
};

// The units of a whole document read into a dict, each projected (when a
// projection is given) before it is built, so that it is built once. A unit
// whose projection fails is built unprojected and its id listed, for the
// host's own projection to fail on it where projecting the read document
// would. The lock is held throughout; the class set must outlive it.
class ProjectedBuild {
 public:
  ProjectedBuild(const ClassSet& classes, RecordProjection* projection)
      : builder_(classes), projection_(projection) {}

  void add(pybind11::dict& data, pybind11::str key, const UnitRecord& record);
  // The same for a record already through the projection
  // (RecordProjection::project_in_place), or left as read when it failed.
  void add_projected(pybind11::dict& data, pybind11::str key, const UnitRecord& record, bool projected);

  // `document` alone without a projection, else (document, the ids whose
  // last unit stands unprojected, in the order of `data`).
  pybind11::object result(pybind11::object document, const pybind11::dict& data) const;

 private:
  // One builder for the whole document: the extension keys and the values
  // that repeat from unit to unit are made once (a str is immutable, so
  // sharing it is invisible).
  UnitDataBuilder builder_;
  RecordProjection* projection_;
  // The ids of units that stand unprojected, and every id added after the
  // first of them (a later unit of the same id replaces it).
  std::vector<std::pair<std::string, bool>> unprojected_;
};

// Units up to this many bytes of text go through the placeholder engine with
// the interpreter lock held: for them, giving it up and taking it back costs
// more than the engine's work.
inline constexpr std::size_t kLockedPlaceholderBytes = 16 * 1024;

// The bytes of text a unit holds: its source, legacy target and target texts.
std::size_t unit_text_bytes(const UnitRecord& unit);

// The projection of a `_UnitProjector` host object, for a reader that
// projects its records before building them; `hold` keeps the projector
// from any other use meanwhile. TypeError when `projector` is not one.
RecordProjection& unit_projector_projection(pybind11::handle projector,
                                            std::optional<BorrowFlag::Exclusive>& hold);

}  // namespace tesra::bindings
