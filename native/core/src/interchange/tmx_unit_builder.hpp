// Rich TMX units read from the record reader's own events.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "tesra/interchange.hpp"
#include "tesra/record.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::interchange {

// Builds the unit record of a TMX unit while the reader reads it, so that
// the unit is read once: the same record tmx_unit_record gives for the
// unit's fragment, and nullopt where it gives nullopt.
//
//   builder.start();
//   builder.feed_bytes(events_before);          // when started mid-unit
//   for each event of the unit: builder.feed(event, parser);
//   std::optional<UnitRecord> r = builder.finish(context);
class TmxUnitBuilder {
 public:
  // Fragments above this size are left to the host reader.
  static constexpr std::size_t kMaxFragmentBytes = 8u << 20;

  TmxUnitBuilder();
  ~TmxUnitBuilder();
  TmxUnitBuilder(const TmxUnitBuilder&) = delete;
  TmxUnitBuilder& operator=(const TmxUnitBuilder&) = delete;

  void start();
  // Whole events of the unit, as the tokenizer holds them (line ends
  // normalised), from its start tag on.
  void feed_bytes(std::string_view bytes);
  void feed(xml::Event event, const xml::PullParser& parser);
  // The unit is left to the host (nothing fed later changes that).
  bool declined() const;
  std::optional<UnitRecord> finish(const TmxUnitContext& context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesra::interchange
