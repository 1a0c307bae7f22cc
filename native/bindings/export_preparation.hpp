// The export preparation as a writer that reads units itself uses it.
//
// A writer reading a prepared unit from its host objects would, for a unit
// whose placeholder tokens the engine resolves, have the preparer build a
// new host unit only to read it back. A TextPreparer gives such a writer
// the resolved texts, parts and tag maps as a record instead; every other
// field of the unit is the one it holds (resolution touches no other).
#pragma once

#include <pybind11/pybind11.h>

#include "tesra/record.hpp"

namespace tesra::bindings {

class TextPreparer {
 public:
  enum class Kind {
    host,       // the host prepares (and writes) the unit
    unchanged,  // preparing leaves the unit as it is
    resolved,   // `after` holds the unit's texts, parts and tag maps prepared
  };
  virtual ~TextPreparer() = default;
  // How `data` is prepared; for `resolved`, `after` holds source, target,
  // tags and each target's text and tags (in the order of the unit's
  // targets), every other field at its default. A refused resolution raises
  // as the preparer's `prepare` does (pybind11::error_already_set).
  virtual Kind prepare_texts(PyObject* data, UnitRecord& after) const = 0;
};

// The engine's preparer behind `prepare` when it is the bound `prepare` of
// an `_ExportPreparer`; nullptr for any other callable.
const TextPreparer* text_preparer_of(pybind11::handle prepare);

}  // namespace tesra::bindings
