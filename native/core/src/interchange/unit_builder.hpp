// What the TMX and XLIFF unit builders share: a unit's record is built from
// the record reader's own events (fed one by one, or as bytes read again),
// and the first thing only the host may judge declines the unit for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tesra/record.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::interchange {

// Thrown while a unit is read where the host must read it itself.
struct UnitDecline {};

// The host walks inline markup recursively and its parser refuses huge text
// nodes: deeper or larger units go to it so that it reports them as before.
constexpr std::size_t kMaxUnitDepth = 200;

// The number of code points of UTF-8 text.
std::int64_t utf8_code_points(std::string_view text);
// ASCII letters lowered, any other byte kept.
std::string ascii_lowered(std::string_view text);

// Calls `take(event, parser)` for each event of `bytes` (whole events, line
// ends normalised); a syntax error declines.
template <class Take>
void for_each_event(std::string_view bytes, Take take) {
  xml::MemorySource source(bytes);
  xml::PullParser parser(source, bytes.size() + 1);
  for (;;) {
    xml::Event event;
    try {
      event = parser.next();
    } catch (const xml::XmlSyntaxError&) {
      throw UnitDecline{};
    }
    if (event == xml::Event::End) return;
    take(event, parser);
  }
}

// The record `read` makes; nullopt when it declines.
template <class Read>
std::optional<UnitRecord> unless_declined(Read read) {
  try {
    return read();
  } catch (const UnitDecline&) {
    return std::nullopt;
  }
}

class UnitEventBuilder {
 public:
  // Fragments above this size are left to the host reader.
  static constexpr std::size_t kMaxFragmentBytes = 8u << 20;

  UnitEventBuilder() = default;
  virtual ~UnitEventBuilder() = default;
  UnitEventBuilder(const UnitEventBuilder&) = delete;
  UnitEventBuilder& operator=(const UnitEventBuilder&) = delete;

  // Whole events of the unit (line ends normalised), from its start tag on.
  void feed_bytes(std::string_view bytes) {
    if (bytes.empty()) return;
    guard([&] { for_each_event(bytes, [&](xml::Event event, const xml::PullParser& parser) { take(event, parser); }); });
  }
  // The unit's next event, as the tokenizer holds it.
  void feed(xml::Event event, const xml::PullParser& parser) {
    guard([&] { take(event, parser); });
  }
  // The unit is left to the host (nothing fed later changes that).
  bool declined() const { return declined_; }

 protected:
  // Starts a unit with `reset` (which may decline it).
  template <class Reset>
  void restart(Reset reset) {
    declined_ = false;
    guard(reset);
  }
  // The record `read` makes of the unit; nullopt once declined.
  template <class Read>
  std::optional<UnitRecord> finish_with(Read read) {
    if (declined_) return std::nullopt;
    return unless_declined(read);
  }
  // One event into the unit's tree; throws UnitDecline.
  virtual void take(xml::Event event, const xml::PullParser& parser) = 0;

 private:
  template <class Step>
  void guard(Step&& step) {
    if (declined_) return;
    try {
      step();
    } catch (const UnitDecline&) {
      declined_ = true;
    }
  }

  bool declined_ = false;
};

}  // namespace tesra::interchange
