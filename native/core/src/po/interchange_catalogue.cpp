// A streamed TMX or XLIFF document written as write.po's catalogue, entry by
// entry as the file is read: each unit built as the stream builds it, made
// ready as the writer's preparation makes it, then gathered, claimed and
// rendered by the document catalogue's rules.
//
// Three stages overlap: a thread reads batches of units, builder threads
// build, prepare and render whole batches (each batch by one of them), and
// the caller's thread takes the batches in order, claims their entries' keys
// and writes them. A bounded ring of batches keeps the memory flat.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "tesra/po_interchange.hpp"
#include "tesra/text_format.hpp"
#include "tesra/xliff_unit.hpp"

namespace tesra::po {

namespace {

using interchange::InterchangeUnit;

constexpr std::size_t kBatchUnits = 256;
constexpr std::size_t kRingBatches = 8;

// The unit record the stream hands on for `u`; nullopt for a unit it leaves
// to the host reader.
class UnitBuilder {
 public:
  UnitBuilder(const InterchangeCatalogueSource& source, const interchange::InterchangeHeader& opened)
      : source_(source) {
    if (source.is_xliff) {
      xliff_ = interchange::xliff_unit_context(opened);
      xliff1_ = xliff_.version.starts_with("1");
    } else {
      tmx_ = interchange::tmx_unit_context(opened, source.mode, source.requested_target, std::nullopt);
    }
  }

  std::optional<UnitRecord> build(InterchangeUnit& u) const {
    if (source_.is_xliff) {
      if (interchange::is_plain_xliff_unit(u)) return interchange::plain_xliff_unit_record(std::move(u), xliff1_);
      return interchange::xliff_unit_record(u, xliff_);
    }
    if (!u.complex) return interchange::unit_record_from_interchange(std::move(u), false, std::nullopt);
    if (u.tmx_record) return std::move(*u.tmx_record);
    if (u.xml_fragment) return interchange::tmx_unit_record(*u.xml_fragment, tmx_);
    return std::nullopt;
  }

 private:
  const InterchangeCatalogueSource& source_;
  interchange::XliffUnitContext xliff_;
  bool xliff1_ = false;
  interchange::TmxUnitContext tmx_;
};

// A unit as a builder leaves it: its record, its entry and the entry's text
// as they stand before its key is claimed.
struct BuiltUnit {
  bool ok = false;  // false: declined
  UnitRecord record;
  PoCatalogueEntry entry;
  std::string claim_id;
  std::optional<std::string> text;  // nullopt: left to the fallback
};

struct Batch {
  enum class State : std::uint8_t { Free, Read, Building, Built };
  State state = State::Free;
  std::uint64_t sequence = 0;
  std::vector<InterchangeUnit> units;
  std::vector<BuiltUnit> built;
};

// The ring of batches between the stages, and their stop.
class Pipeline {
 public:
  Pipeline(interchange::InterchangeReader& reader, const UnitBuilder& builder,
           const std::vector<PrepareCatalogueUnit>& prepares, const std::optional<std::string>& target_locale)
      : reader_(reader), builder_(builder), target_locale_(target_locale), ring_(kRingBatches) {
    try {
      threads_.emplace_back([this] { guarded([this] { read(); }); });
      for (const PrepareCatalogueUnit& prepare : prepares) {
        threads_.emplace_back([this, &prepare] { guarded([this, &prepare] { build(prepare); }); });
      }
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Pipeline() { stop(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The next batch in order, built; null at the end of the file. `declined`
  // tells a file the reader faulted.
  Batch* next(bool& declined) {
    std::unique_lock lock(mutex_);
    Batch& slot = ring_[taken_ % ring_.size()];
    changed_.wait(lock, [&] {
      return stopping_ || (slot.state == Batch::State::Built && slot.sequence == taken_) ||
             (end_ && *end_ == taken_);
    });
    if (failure_) std::rethrow_exception(failure_);
    if (slot.state == Batch::State::Built && slot.sequence == taken_) return &slot;
    declined = faulted_;
    return nullptr;
  }

  // Hands the batch taken last back to the reader.
  void release(Batch& batch) {
    {
      std::lock_guard lock(mutex_);
      batch.state = Batch::State::Free;
      ++taken_;
    }
    changed_.notify_all();
  }

  void stop() noexcept {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  template <class Work>
  void guarded(Work work) noexcept {
    try {
      work();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stopping_ = true;
      changed_.notify_all();
    }
  }

  void read() {
    for (std::uint64_t sequence = 0;; ++sequence) {
      Batch& slot = ring_[sequence % ring_.size()];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || slot.state == Batch::State::Free; });
        if (stopping_) return;
      }
      interchange::InterchangeBatch batch = reader_.read_units(kBatchUnits);
      std::lock_guard lock(mutex_);
      if (batch.error || batch.units.empty()) {
        faulted_ = batch.error.has_value();
        end_ = sequence;
        changed_.notify_all();
        return;
      }
      slot.units = std::move(batch.units);
      slot.sequence = sequence;
      slot.state = Batch::State::Read;
      changed_.notify_all();
    }
  }

  void build(const PrepareCatalogueUnit& prepare) {
    while (true) {
      Batch* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          Batch& next = ring_[built_ % ring_.size()];
          return stopping_ || (end_ && *end_ <= built_) ||
                 (next.state == Batch::State::Read && next.sequence == built_);
        });
        if (stopping_ || (end_ && *end_ <= built_)) return;
        slot = &ring_[built_ % ring_.size()];
        slot->state = Batch::State::Building;
        ++built_;
      }
      slot->built.resize(slot->units.size());
      for (std::size_t i = 0; i < slot->units.size(); ++i) {
        InterchangeUnit& u = slot->units[i];
        BuiltUnit& out = slot->built[i];
        out.ok = false;
        std::optional<UnitRecord> record;
        try {
          record = builder_.build(u);
        } catch (const interchange::InterchangeError&) {
        } catch (const MessageError&) {
        }
        if (!record || !prepare(*record)) continue;
        out.record = std::move(*record);
        if (PoCatalogue::build_streamed(target_locale_, u.unit_id, out.record, out.entry, out.claim_id) !=
            PoCatalogueStep::Entry) {
          continue;
        }
        out.text = render_catalogue_entry(out.entry);
        out.ok = true;
      }
      {
        std::lock_guard lock(mutex_);
        slot->state = Batch::State::Built;
      }
      changed_.notify_all();
    }
  }

  interchange::InterchangeReader& reader_;
  const UnitBuilder& builder_;
  const std::optional<std::string>& target_locale_;
  std::vector<Batch> ring_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t built_ = 0;  // the next sequence to build
  std::uint64_t taken_ = 0;  // the next sequence to take
  std::optional<std::uint64_t> end_;
  bool faulted_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

}  // namespace

InterchangeCatalogueBody write_interchange_catalogue_body(const InterchangeCatalogueSource& source,
                                                          const std::optional<std::string>& target_locale,
                                                          text::NativeOutput& out,
                                                          const std::vector<PrepareCatalogueUnit>& prepares,
                                                          const PoEntryFallback& fallback,
                                                          const std::function<void()>& tick) {
  InterchangeCatalogueBody body;
  std::unique_ptr<interchange::InterchangeReader> reader;
  try {
    // An XLIFF stream's reader wraps plural group members in their group.
    reader = interchange::InterchangeReader::open(
        source.path, source.is_xliff ? interchange::Format::Xliff : interchange::Format::Tmx,
        source.source_language, source.target_language, source.mode, /*strict=*/false, /*keep_header=*/false,
        /*group_context=*/source.is_xliff);
    // A TMX header without a source language leaves it to the first unit:
    // the stream's reader builds its units as it reads them then, in the
    // context of the header as it was opened, and so does this one. With a
    // source language the builders read the units from their XML in the same
    // context, beside the reader.
    if (!source.is_xliff && !reader->header().source_locale) reader->build_tmx_records(source.requested_target);
  } catch (const interchange::InterchangeError&) {
    body.declined = true;
    return body;
  } catch (const MessageError&) {
    body.declined = true;
    return body;
  }
  const UnitBuilder builder(source, reader->header());
  PoCatalogue catalogue(target_locale, /*streamed=*/true);
  std::uint64_t count = 0;
  Pipeline pipeline(*reader, builder, prepares, target_locale);
  while (true) {
    bool faulted = false;
    Batch* batch = pipeline.next(faulted);
    if (batch == nullptr) {
      body.declined = faulted;
      break;
    }
    for (BuiltUnit& unit : batch->built) {
      if (tick && ++count % 1024 == 0) tick();
      bool changed = false;
      if (!unit.ok || !catalogue.claim_streamed(unit.record, unit.entry, unit.claim_id, changed)) {
        body.declined = true;
        return body;
      }
      if (changed) unit.text = render_catalogue_entry(unit.entry);
      out.put('\n');
      if (unit.text) {
        out.append(*unit.text);
      } else {
        out.append(fallback(unit.entry));
      }
      ++body.entries;
    }
    pipeline.release(*batch);
  }
  body.seen_locales = catalogue.seen_locales();
  return body;
}

}  // namespace tesra::po
