// What the TMX and XLIFF unit builders share: a unit's record is built from
// the record reader's own events (fed one by one, or as bytes read again),
// and the first thing only the host may judge declines the unit for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A unit's tree handed over to be read into its record on another thread,
// with the context it is read in; the tree goes back to its builder's
// spares when done with.
template <class Tree, class Context>
struct DeferredTree {
  // Trees come back here, for the builder's next units; a few are kept.
  class Spares {
   public:
    static constexpr std::size_t kKept = 512;
    std::unique_ptr<Tree> take() {
      std::lock_guard lock(mutex_);
      if (trees_.empty()) return std::make_unique<Tree>();
      std::unique_ptr<Tree> tree = std::move(trees_.back());
      trees_.pop_back();
      return tree;
    }
    void give(std::unique_ptr<Tree> tree) {
      std::lock_guard lock(mutex_);
      if (trees_.size() < kKept) trees_.push_back(std::move(tree));
    }

   private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Tree>> trees_;
  };

  std::unique_ptr<Tree> tree;
  std::shared_ptr<const Context> context;
  std::shared_ptr<Spares> spares;

  DeferredTree() = default;
  DeferredTree(const DeferredTree&) = delete;
  DeferredTree& operator=(const DeferredTree&) = delete;
  ~DeferredTree() {
    if (tree && spares) spares->give(std::move(tree));
  }
};

// Hands a builder's trees over (as `Deferred`, a DeferredTree) and gives it
// another one each time.
template <class Deferred, class Tree, class Context>
class TreeHandover {
 public:
  // `tree` handed over with `context`; `tree` is then a spare one, which
  // `builder` builds into from now on.
  template <class TreeBuilder>
  std::shared_ptr<Deferred> hand_over(std::unique_ptr<Tree>& tree, const Context& context, TreeBuilder& builder) {
    if (!spares_) spares_ = std::make_shared<typename Deferred::Spares>();
    if (!context_ || !(*context_ == context)) context_ = std::make_shared<const Context>(context);
    auto deferred = std::make_shared<Deferred>();
    deferred->tree = std::move(tree);
    deferred->context = context_;
    deferred->spares = spares_;
    tree = spares_->take();
    builder.rebind(*tree);
    return deferred;
  }

 private:
  std::shared_ptr<typename Deferred::Spares> spares_;
  std::shared_ptr<const Context> context_;  // that of the last hand-over
};

// The record `read(tree, context)` makes of a unit's deferred tree;
// nullopt without one, or when it declines.
template <class Deferred, class Read>
std::optional<UnitRecord> read_deferred(const Deferred* deferred, Read read) {
  if (deferred == nullptr || !deferred->tree) return std::nullopt;
  return unless_declined([&] { return read(*deferred->tree, *deferred->context); });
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
