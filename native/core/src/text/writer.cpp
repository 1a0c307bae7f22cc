// The native text file writer: ids registered and units checked on the
// caller's thread, units rendered on a thread of the writer's own, the
// rendered bytes written out by the output's own thread.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "messages.hpp"
#include "tesra/text_format.hpp"

namespace tesra::text {

namespace {

// A batch goes to the render thread once it holds this many units or about
// this many bytes of text, whichever comes first.
constexpr std::size_t kBatchUnits = 1024;
constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
// A record that held more than this is not kept for the next units.
constexpr std::size_t kKeptUnitBytes = 16384;

// A line holds at most two texts (a keyed pair) besides at most a few dozen
// bytes of indentation and names; each byte of a text takes at most six in
// its quoted form. A unit whose texts are all this short cannot render a
// line above the limit, so nothing the render thread does can be its fault.
constexpr std::size_t kQueuedTextLimit = 65536;
static_assert(12 * kQueuedTextLimit + 256 < kMaxLineBytes);

// The longest text of a unit and about how many bytes it holds.
struct UnitExtent {
  std::size_t longest = 0;
  std::size_t bytes = 0;

  void text(std::string_view s) {
    longest = std::max(longest, s.size());
    bytes += s.size() + 32;
  }
  void optional(const std::optional<std::string>& s) {
    if (s) text(std::string_view(*s));
  }
  void pairs(const TextPairs& p) {
    for (const auto& [key, value] : p) {
      text(key);
      text(value);
    }
  }
  void meta(const MetaRecord& m) {
    optional(m.last_used);
    optional(m.first_used);
    optional(m.created);
    optional(m.updated);
    pairs(m.extensions);
  }
  void plural(const std::optional<PluralRecord>& p) {
    if (!p) return;
    text(p->variant);
    pairs(p->extensions);
  }
  void comments(const std::vector<CommentRecord>& list) {
    for (const auto& c : list) {
      text(c.context);
      optional(c.timestamp);
      if (c.origin) {
        optional(c.origin->system);
        optional(c.origin->project);
        optional(c.origin->creator_id);
        pairs(c.origin->extensions);
      }
      optional(c.context_key);
      pairs(c.extensions);
    }
  }
  void context(const std::optional<ContextRecord>& c) {
    if (!c) return;
    optional(c->unit_id);
    optional(c->source);
    optional(c->target);
    pairs(c->extensions);
  }
  void tags(const TagMap& map) {
    for (const auto& [key, tag] : map) {
      text(key);
      text(tag.id);
      pairs(tag.attributes);
      text(tag.attribute_data);
      optional(tag.pair_id);
      optional(tag.original_name);
      optional(tag.original_text);
    }
  }
  void parts(const std::vector<PartRecord>& list) {
    for (const auto& part : list) {
      if (const auto* t = std::get_if<TextPartRecord>(&part)) {
        text(t->value);
      } else {
        text(std::get<CodePartRecord>(part).ref);
      }
    }
  }

  explicit UnitExtent(std::string_view unit_id, const UnitRecord& u) {
    text(unit_id);
    text(u.source);
    optional(u.target);
    for (const auto& [locale, t] : u.targets) {
      text(locale);
      optional(t.text);
      if (t.tags) {
        tags(t.tags->tag_map);
        parts(t.tags->parts);
      }
      plural(t.plural);
      meta(t.meta);
      comments(t.comments);
      pairs(t.extensions);
    }
    plural(u.plural);
    if (u.tags) {
      tags(u.tags->source_tag_map);
      tags(u.tags->target_tag_map);
      parts(u.tags->source_parts);
      parts(u.tags->target_parts);
    }
    meta(u.meta);
    comments(u.comments);
    context(u.previous_context);
    context(u.next_context);
    pairs(u.extensions);
  }
};

}  // namespace

// The render thread and the batches between it and the caller: `pending_`
// fills on the caller's side, `handed` waits for the thread, and the thread
// renders one more; rendered batches come back to the caller, who reads
// the next units into their records.
struct NativeTextWriter::RenderThread {
  std::mutex mutex;
  std::condition_variable changed;
  Batch handed;
  bool waiting = false;  // `handed` holds a batch for the thread
  bool busy = false;     // the thread renders a batch
  std::vector<Batch> rendered;
  std::atomic<bool> stop{false};
  std::exception_ptr error;  // the first failure; nothing is rendered after it
  std::thread thread;
};

NativeTextWriter::NativeTextWriter(std::string path, const DocumentHeader& header, bool durable,
                                   std::uint64_t max_line_bytes)
    : path_(std::move(path)) {
  out_ = std::make_unique<NativeOutput>(SafeOutputFile(path_, durable));
  out_->set_max_line_bytes(max_line_bytes);
  try {
    validate_native_header_keys(header);
    write_native_document_header(*out_, header);
  } catch (...) {
    abandon();
    throw;
  }
}

NativeTextWriter::~NativeTextWriter() { abandon(); }

void NativeTextWriter::check(std::string_view unit_id, const UnitRecord& unit) {
  // Registering before the checks costs one registry operation instead of
  // two, and changes nothing visible: a unit that fails its checks ends the
  // writer, whose registry goes with it.
  if (!ids_.register_id(unit_id, 2).inserted) {
    throw NativeValueError(format_message("duplicate key {} in {}", quote_native(unit_id), "document.units"));
  }
  validate_native_unit_keys(unit_id, unit);
}

void NativeTextWriter::write(std::string_view unit_id, const UnitRecord& unit) {
  check(unit_id, unit);
  drain();
  write_native_unit(*out_, unit_id, unit);
}

QueuedUnit& NativeTextWriter::next_unit() {
  if (pending_.count == pending_.units.size()) pending_.units.emplace_back();
  return pending_.units[pending_.count];
}

bool NativeTextWriter::queue_next() {
  QueuedUnit& next = next_unit();
  check(next.id, next.unit);
  const UnitExtent extent(next.id, next.unit);
  next.bytes = extent.bytes;
  if (extent.longest > kQueuedTextLimit) {
    long_unit_ = true;
    return true;
  }
  pending_.count += 1;
  pending_.bytes += extent.bytes;
  return pending_.count >= kBatchUnits || pending_.bytes >= kBatchBytes;
}

void NativeTextWriter::hand_over() {
  if (!long_unit_) return hand_off();
  QueuedUnit unit;
  std::swap(unit, next_unit());
  long_unit_ = false;
  drain();
  write_native_unit(*out_, unit.id, unit.unit);
}

void NativeTextWriter::hand_off() {
  if (pending_.count == 0) return;
  if (!render_) {
    render_ = std::make_unique<RenderThread>();
    RenderThread* r = render_.get();
    r->thread = std::thread([this, r] {
      std::unique_lock lock(r->mutex);
      for (;;) {
        r->changed.wait(lock, [r] { return r->waiting || r->stop.load(); });
        if (r->stop.load()) return;  // what still waits is dropped with the file
        Batch batch = std::move(r->handed);
        r->waiting = false;
        r->busy = true;
        r->changed.notify_all();
        const bool failed = r->error != nullptr;
        lock.unlock();
        std::exception_ptr error;
        if (!failed) {
          try {
            for (std::size_t i = 0; i < batch.count; ++i) {
              if (r->stop.load(std::memory_order_relaxed)) break;
              write_native_unit(*out_, batch.units[i].id, batch.units[i].unit);
            }
          } catch (...) {
            error = std::current_exception();
          }
        }
        lock.lock();
        if (error && !r->error) r->error = error;
        r->rendered.push_back(std::move(batch));
        r->busy = false;
        r->changed.notify_all();
      }
    });
  }
  RenderThread& r = *render_;
  std::unique_lock lock(r.mutex);
  r.changed.wait(lock, [&r] { return !r.waiting; });
  if (r.error) std::rethrow_exception(r.error);
  r.handed = std::move(pending_);
  r.waiting = true;
  r.changed.notify_all();
  std::vector<Batch> rendered = std::move(r.rendered);
  r.rendered.clear();
  lock.unlock();
  // A rendered batch's records take the next units. Records are made and
  // let go only on this side, so that the two threads never contend for the
  // allocator; those of large units are let go rather than kept.
  pending_ = Batch{};
  if (!rendered.empty()) {
    pending_.units = std::move(rendered.back().units);
    for (QueuedUnit& unit : pending_.units) {
      if (unit.bytes > kKeptUnitBytes) unit = QueuedUnit{};
    }
  }
}

void NativeTextWriter::drain() {
  hand_off();
  if (!render_) return;
  RenderThread& r = *render_;
  std::unique_lock lock(r.mutex);
  r.changed.wait(lock, [&r] { return !r.waiting && !r.busy; });
  if (r.error) std::rethrow_exception(r.error);
}

void NativeTextWriter::stop_rendering() noexcept {
  if (!render_) return;
  {
    std::lock_guard lock(render_->mutex);
    render_->stop.store(true);
  }
  render_->changed.notify_all();
  render_->thread.join();
  render_.reset();
}

void NativeTextWriter::finish() {
  if (removed_or_finished_) return;
  removed_or_finished_ = true;
  try {
    hand_over();
    drain();
  } catch (...) {
    stop_rendering();
    out_->close_quietly();
    throw;
  }
  stop_rendering();
  out_->close();  // removes the temporary on failure
}

void NativeTextWriter::abandon() noexcept {
  if (removed_or_finished_) return;
  removed_or_finished_ = true;
  stop_rendering();
  if (out_) out_->close_quietly();
}

}  // namespace tesra::text
