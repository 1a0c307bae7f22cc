// Rich XLIFF units read from the record reader's own events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tesra/interchange.hpp"
#include "tesra/record.hpp"
#include "tesra/xliff_unit.hpp"
#include "tesra/xml_pull.hpp"
#include "unit_builder.hpp"

namespace tesra::interchange {

// Builds the unit record of an XLIFF unit while the reader reads it, so that
// the unit is read once: the same record xliff_unit_record gives for the
// unit's fragment (without a plural group around it), and nullopt where it
// gives nullopt.
//
//   builder.start(declarations);
//   builder.feed_bytes(events_before);          // when started mid-unit
//   for each later event of the unit: builder.feed(event, parser);
//   std::optional<UnitRecord> r = builder.finish(unit, context);
class XliffUnitBuilder : public UnitEventBuilder {
 public:
  XliffUnitBuilder();
  ~XliffUnitBuilder() override;

  // `declarations`: the namespace declarations read around the unit
  // (attribute names as written, raw values), as a fragment's wrapper
  // would hold them.
  void start(const std::vector<std::pair<std::string, std::string>>& declarations);
  // `unit`: the record the reader made of the unit.
  std::optional<UnitRecord> finish(const InterchangeUnit& unit, const XliffUnitContext& context);
  // Hands the unit's tree over instead, for finish_deferred_xliff_unit to
  // read on any thread (null once declined); the builder goes on with
  // another tree.
  std::shared_ptr<DeferredXliffUnit> defer(const XliffUnitContext& context);

 private:
  void take(xml::Event event, const xml::PullParser& parser) override;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesra::interchange
