// File-to-file conversion between TMX and XLIFF, or a validated byte copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tesra/fd_io.hpp"
#include "tesra/interchange.hpp"
#include "tesra/interchange_layout.hpp"
#include "tesra/io_error.hpp"
#include "tesra/safe_file.hpp"
#include "tesra/stop_check.hpp"
#include "tesra/xliff_unit.hpp"
#include "../po/unit_pipeline.hpp"

namespace tesra::interchange {

namespace {

constexpr std::size_t kConvertBatch = 256;
// Units held back while a TMX names no target language yet; a file that
// goes on longer than this without one is left to the host.
constexpr std::size_t kMaxHeldBytes = 16u << 20;

// A byte copy of the source through the target's safe output.
void copy_file(const std::string& source_path, const std::string& target_path, const StopCheck& check) {
  try {
    const int in = open_input_file(source_path);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{in};
    SafeOutputFile out(target_path);
    std::string buffer(OutputFile::kBufferSize, '\0');
    StopPoints stops(check);
    for (;;) {
      stops.step();
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IoError::from_errno(errno, source_path);
      }
      if (n == 0) break;
      try {
        write_all(out.fd(), buffer.data(), static_cast<std::size_t>(n));
      } catch (const IoError& e) {
        throw IoError(e.what(), e.error_number(), target_path);
      }
    }
    stops.now();
    out.commit();
  } catch (const IoError& e) {
    throw InterchangeError::from(e);
  }
}

// Reads the whole document strictly; the number of units, and the header.
std::uint64_t validate_for_copy(const std::string& path, Format format, InterchangeHeader& header,
                                const StopCheck& check) {
  auto reader = InterchangeReader::open(path, format, std::nullopt, std::nullopt, ReaderMode::Full, true);
  const StopPoints stops(check);
  std::uint64_t count = 0;
  for (;;) {
    stops.now();
    InterchangeBatch batch = reader->read_units(kConvertBatch);
    if (batch.error) throw *batch.error;
    if (batch.units.empty()) break;
    count += batch.units.size();
  }
  header = reader->close();
  return count;
}

bool same_languages(const InterchangeHeader& header, const std::optional<std::string>& source_language,
                    const std::optional<std::string>& target_language) {
  if (!source_language && !target_language) return true;
  if (!source_language || !target_language) return false;
  if (!header.source_locale || header.target_locales.size() != 1) return false;
  return same_locale_tag(*header.source_locale, *source_language) &&
         same_locale_tag(header.target_locales[0], *target_language);
}

// A unit's targets as the document model keeps them (a mapping by
// locale): a locale listed again keeps its first place and takes the later
// entry.
void merge_repeated_targets(UnitRecord& record) {
  auto& targets = record.targets;
  if (targets.size() < 2) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::size_t same = kept;
    for (std::size_t j = 0; j < kept; ++j) {
      if (targets[j].first == targets[i].first) {
        same = j;
        break;
      }
    }
    if (same < kept) {
      targets[same].second = std::move(targets[i].second);
    } else {
      if (kept != i) targets[kept] = std::move(targets[i]);
      ++kept;
    }
  }
  targets.resize(kept);
}

// The texts of a flat unit, moved back into the record they came from once
// it is written, so that the reader reuses their memory.
void return_texts(InterchangeUnit& unit, UnitRecord& record) {
  unit.source = std::move(record.source);
  if (record.target) unit.target = std::move(record.target);
  unit.extensions = std::move(record.extensions);
}

// A unit made ready to write: its record, and for a TMX output its bytes.
struct Prepared {
  // Later: an XLIFF 2 segment of a unit with notes, whose record and
  // markup would hold a copy of the notes the unit's records share: made
  // where it is written, one at a time, so that the batches made ready
  // ahead hold none.
  enum class State : std::uint8_t { Declined, Ready, Rendered, Fragment, Later };
  State state = State::Declined;
  std::optional<UnitRecord> own;
  UnitRecord* record = nullptr;  // `own`, or the record the reader built
  bool flat = false;             // `own` holds the unit's texts
  std::string bytes;
  DroppedVariants dropped;  // what reading the unit left out
};

}  // namespace

std::optional<std::uint64_t> convert_interchange_files(const std::string& source_path,
                                                       const std::string& target_path, Format input,
                                                       Format output,
                                                       const std::optional<std::string>& source_language,
                                                       const std::optional<std::string>& target_language,
                                                       ReaderMode mode, bool copy_if_same,
                                                       const StopCheck& check, DroppedVariantReports* dropped) {
  const StopPoints stops(check);
  if (copy_if_same && mode == ReaderMode::Full && input == output) {
    InterchangeHeader header;
    const std::uint64_t count = validate_for_copy(source_path, input, header, check);
    if (same_languages(header, source_language, target_language)) {
      copy_file(source_path, target_path, check);
      return count;
    }
  }
  // A member of a plural group comes wrapped in its group, which the
  // renderer leaves to the host (a form keeping an id of its own is placed
  // by its group).
  auto reader = InterchangeReader::open(source_path, input, source_language, target_language, mode, false,
                                        /*keep_header=*/false, /*group_context=*/input == Format::Xliff);
  const bool is_xliff = output == Format::Xliff;
  // Every unit becomes the record a streamed document of the file holds
  // (rich TMX units built by the reader as it reads them; an XLIFF output
  // shows no more of them than texts, status, notes and ids), and is
  // written by the host writers' own renderer: the same bytes as the
  // stream written by the host. A unit the renderer leaves to the host
  // declines the file.
  if (input == Format::Tmx) reader->build_tmx_records(target_language.has_value(), is_xliff, true, true);
  else reader->build_xliff_records(true);
  // A TMX unit is written under the id it carries, never the reader's
  // unique one (a unit without its own declines below).
  if (!is_xliff) reader->ids_as_written();
  InterchangeHeader header = reader->header();
  TmxUnitContext tmx_context = tmx_unit_context(header, mode, target_language.has_value(), std::nullopt);
  tmx_context.xliff_view = is_xliff;
  tmx_context.keep_repeated_languages = true;
  const XliffUnitContext xliff_context = xliff_unit_context(header);
  const bool xliff1 = xliff_context.version.starts_with("1");
  const bool differ = input != output;
  // A TMX header often names no target language: the units do. Units are
  // held back until the first target language shows (or the document ends)
  // so that the XLIFF file element can name it; a second language later
  // declines the file, as it would from the start. A header without a
  // source language leaves it to the units too: the first batch is held
  // back, and the language its units name is the document's, as in a
  // stream of the file (whose header is taken once that batch is read).
  std::vector<InterchangeUnit> held;
  std::size_t held_bytes = 0;
  const bool hold_for_target = differ && input == Format::Tmx && header.target_locales.empty();
  const bool hold_for_source = input == Format::Tmx && !header.source_locale;
  bool first_batch = true;
  while ((first_batch && hold_for_source) || (hold_for_target && reader->header().target_locales.empty())) {
    if (reader->finished()) break;
    stops.now();
    InterchangeBatch batch = reader->read_units(kConvertBatch);
    if (batch.error) throw *batch.error;
    if (first_batch && hold_for_source) header.source_locale = reader->header().source_locale;
    first_batch = false;
    if (batch.units.empty()) break;
    for (InterchangeUnit& unit : batch.units) {
      held_bytes += estimate_unit_size(unit);
      held.push_back(std::move(unit));
    }
    if (held_bytes > kMaxHeldBytes) return std::nullopt;
  }
  if (hold_for_target) {
    const InterchangeHeader& seen = reader->header();
    header.target_locales = seen.target_locales;
    header.target_languages = seen.target_languages;
    header.target_locale = seen.target_locale;
    header.target_language = seen.target_language;
  }
  // TMX keeps every target of a unit; XLIFF one per file, which a document
  // of several target languages splits into files of their own (and whose
  // units, read from such files, the document model merges).
  const auto declines = [&](const std::vector<std::string>& target_locales) {
    return (is_xliff || input == Format::Xliff) && target_locales.size() > 1;
  };
  if (declines(header.target_locales)) return std::nullopt;

  // The header of a streamed document of the file: its source is none
  // ("und") only when neither the header nor the first batch names it.
  layout::Document document;
  document.source_locale = header.source_locale ? std::string_view(*header.source_locale) : std::string_view();
  if (header.target_locale) document.target_locale = *header.target_locale;
  document.export_timestamp = header.export_timestamp;
  for (const auto& [key, value] : header.extensions) document.extensions.emplace_back(key, value);

  OutputFile out = OutputFile::create(target_path);
  std::string buffer;
  buffer.reserve(OutputFile::kBufferSize * 2);
  // The reader's TMX ids are what the XLIFF writer would make of them (the
  // tuid the first time, else the same numbered variant): one registry
  // serves both.
  std::optional<layout::UniqueIds> ids;
  if (is_xliff && input == Format::Xliff) ids.emplace(0);
  layout::Unit view;
  std::string id;
  bool started = false;
  std::uint64_t count = 0;
  const auto start = [&](const layout::Unit* first) {
    std::string head;
    if (is_xliff) {
      const std::optional<layout::Text> datatype = layout::xliff_datatype(first);
      if (datatype && layout::is_writable_text(*datatype)) head = layout::xliff_layout_head(document, *datatype);
    } else {
      head = layout::tmx_layout_head(document);
    }
    if (head.empty()) return false;
    buffer += head;
    started = true;
    return true;
  };
  // A TMX unit is rendered where it is made ready (its head needs no unit);
  // an XLIFF one where it is written, since its id depends on the units
  // before it.
  const auto render_tmx = [&](InterchangeUnit& unit, Prepared& p, layout::Unit& unit_view) {
    layout::unit_of_record(*p.record, unit.unit_id, unit_view);
    p.bytes.clear();
    if (unit_view.extension("unit_id") == nullptr || !layout::render_tmx_unit(unit_view, document, p.bytes)) {
      p.state = Prepared::State::Declined;
      return;
    }
    p.state = Prepared::State::Rendered;
    if (p.flat) return_texts(unit, *p.record);
    p.own.reset();
  };
  const auto settle = [&](Prepared& p) {
    if (p.own) p.record = &*p.own;
    if (p.record == nullptr) return;
    merge_repeated_targets(*p.record);
    p.state = Prepared::State::Ready;
  };
  // Makes `unit` ready to write: safe beside the reader (it reads no state
  // the reader changes), except for the rare TMX unit left as a fragment,
  // which waits for the header its batch saw.
  const auto prepare = [&](InterchangeUnit& unit, Prepared& p, layout::Unit& unit_view) {
    p.state = Prepared::State::Declined;
    p.own.reset();
    p.record = nullptr;
    p.flat = false;
    p.dropped.unlabelled = false;
    p.dropped.repeated.clear();
    if (input == Format::Tmx) {
      if (!unit.complex) {
        p.own = unit_record_from_interchange(std::move(unit), false, std::nullopt);
        p.flat = true;
      } else if (unit.tmx_record) {
        p.record = unit.tmx_record.get();
      } else if (unit.tmx_deferred) {
        p.own = finish_deferred_tmx_unit(unit, &p.dropped);
      } else if (unit.xml_fragment) {
        p.state = Prepared::State::Fragment;
        return;
      }
    } else if (is_plain_xliff_record(unit)) {
      p.own = plain_xliff_unit(std::move(unit), xliff1);
      p.flat = true;
    } else if (unit.unit_notes && !unit.xliff_record) {
      p.state = Prepared::State::Later;
      return;
    } else if (unit.xliff_record) {
      p.record = unit.xliff_record.get();
    } else if (unit.xliff_deferred) {
      p.own = finish_deferred_xliff_unit(unit);
    } else {
      p.own = xliff_unit_record(unit, xliff_context);
    }
    settle(p);
    if (p.state == Prepared::State::Ready && !is_xliff) render_tmx(unit, p, unit_view);
  };
  // Writes a prepared unit, in order; false when the host must write the file.
  const auto emit = [&](InterchangeUnit& unit, Prepared& p, const std::optional<std::string>& seen_source) {
    if (p.state == Prepared::State::Fragment) {
      if (!tmx_context.source_locale) tmx_context.source_locale = seen_source;
      p.own = tmx_unit_record(*unit.xml_fragment, tmx_context, &p.dropped);
      settle(p);
      if (p.state == Prepared::State::Ready && !is_xliff) render_tmx(unit, p, view);
    } else if (p.state == Prepared::State::Later) {
      p.own = unit.xliff_deferred ? finish_deferred_xliff_unit(unit) : xliff_unit_record(unit, xliff_context);
      settle(p);
      if (p.state == Prepared::State::Ready && !is_xliff) render_tmx(unit, p, view);
    }
    switch (p.state) {
      case Prepared::State::Rendered:
        if (!started && !start(nullptr)) return false;
        buffer += p.bytes;
        // The slot is made ready again for a unit of a later batch: the
        // room of a large unit's markup is not kept for it, as a spent
        // unit's large texts are not.
        if (p.bytes.capacity() > InterchangeReader::kMaxSpareUnitBytes) std::string().swap(p.bytes);
        break;
      case Prepared::State::Ready: {
        layout::unit_of_record(*p.record, unit.unit_id, view);
        if (!started && !start(&view)) return false;
        if (ids) {
          const std::optional<std::string> preferred =
              layout::preferred_xliff_id(view.extension("unit_id"), view.key, count + 1,
                                         view.extension("segment_id"));
          if (!preferred) return false;
          try {
            id = ids->unique(*preferred);
          } catch (const IoError& e) {
            throw InterchangeError::from(e);
          }
        } else {
          id = unit.unit_id;
        }
        if (!layout::render_xliff_unit(view, id, document, buffer)) return false;
        if (p.flat) return_texts(unit, *p.record);
        p.own.reset();
        break;
      }
      default:
        return false;
    }
    if (buffer.size() >= OutputFile::kBufferSize) {
      out.write(buffer);
      buffer.clear();
    }
    if (dropped != nullptr && p.dropped.any()) dropped->emplace_back(unit.unit_id, std::move(p.dropped));
    ++count;
    return true;
  };
  {
    Prepared p;
    for (InterchangeUnit& unit : held) {
      prepare(unit, p, view);
      if (!emit(unit, p, reader->header().source_locale)) return std::nullopt;
    }
    held = {};
  }
  // The reader reads ahead on a thread of its own while a builder thread
  // makes the units ready; this thread writes them in order.
  layout::Unit builder_view;
  po::detail::UnitPipeline<Prepared> pipeline(
      *reader, {[&](InterchangeUnit& unit, Prepared& p) { prepare(unit, p, builder_view); }});
  while (auto* batch = pipeline.next()) {
    stops.now();
    if (declines(batch->target_locales)) return std::nullopt;
    for (std::size_t i = 0; i < batch->units.size(); ++i) {
      if (!emit(batch->units[i], batch->built[i], batch->source_locale)) return std::nullopt;
    }
    pipeline.release(*batch);
  }
  if (pipeline.read_error()) throw *pipeline.read_error();
  if (!started && !start(nullptr)) return std::nullopt;
  buffer += is_xliff ? layout::xliff_layout_tail() : layout::tmx_layout_tail();
  out.write(buffer);
  stops.now();
  out.finish();
  return count;
}

}  // namespace tesra::interchange
