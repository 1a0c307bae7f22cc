// Rich TMX units read from the record reader's own events.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "tesra/interchange.hpp"
#include "tesra/record.hpp"
#include "tesra/xml_pull.hpp"
#include "unit_builder.hpp"

namespace tesra::interchange {

// Builds the unit record of a TMX unit while the reader reads it, so that
// the unit is read once: the same record tmx_unit_record gives for the
// unit's fragment, and nullopt where it gives nullopt.
//
//   builder.start();
//   builder.feed_bytes(events_before);          // when started mid-unit
//   for each event of the unit: builder.feed(event, parser);
//   std::optional<UnitRecord> r = builder.finish(context);
//
// Events after the unit's end are ignored.
class TmxUnitBuilder : public UnitEventBuilder {
 public:
  TmxUnitBuilder();
  ~TmxUnitBuilder() override;

  void start();
  std::optional<UnitRecord> finish(const TmxUnitContext& context);
  // Hands the unit's tree over instead, for finish_deferred_tmx_unit to read
  // in `context` on any thread; null where finish would give nullopt before
  // reading the tree. The builder goes on with another tree.
  std::shared_ptr<DeferredTmxUnit> defer(const TmxUnitContext& context);

 private:
  void take(xml::Event event, const xml::PullParser& parser) override;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesra::interchange
