// A streamed TMX or XLIFF document written as write.po's catalogue, entry by
// entry as the file is read: each unit built as the stream builds it, made
// ready as the writer's preparation makes it, then gathered, claimed and
// rendered by the document catalogue's rules.
//
// The units are built, prepared and rendered on builder threads beside the
// reader's (detail::UnitPipeline); the caller's thread takes them in order,
// claims their entries' keys and writes them. A segment of an XLIFF 2 unit
// with notes is built where it is written: each segment's entry shows the
// unit's notes, and the batches in flight would hold a copy per segment.
#include "tesra/po_interchange.hpp"
#include "tesra/text_format.hpp"
#include "tesra/xliff_unit.hpp"
#include "unit_pipeline.hpp"

namespace tesra::po {

namespace {

using interchange::InterchangeUnit;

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

  // `flat`: the record took the unit's own texts.
  std::optional<UnitRecord> build(InterchangeUnit& u, bool& flat) const {
    flat = !u.complex;
    if (source_.is_xliff) {
      if (interchange::is_plain_xliff_record(u)) return interchange::plain_xliff_unit(std::move(u), xliff1_);
      flat = false;
      if (u.xliff_deferred) return interchange::finish_deferred_xliff_unit(u);
      return interchange::xliff_unit_record(u, xliff_);
    }
    if (!u.complex) return interchange::unit_record_from_interchange(std::move(u), false, std::nullopt);
    if (u.tmx_deferred) return interchange::finish_deferred_tmx_unit(u);
    if (u.tmx_record) return std::move(*u.tmx_record);  // read before the reader was told to defer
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
  bool ok = false;        // false: declined
  bool prepared = false;  // `record` is built and prepared
  bool flat = false;      // `record` holds the unit's own texts
  bool later = false;     // left to be built where it is written
  UnitRecord record;
  PoCatalogueEntry entry;
  std::string claim_id;
  std::optional<std::string> text;  // nullopt: left to the fallback
};

// The texts of a written flat unit's record, moved back into the unit
// they came from, so that the reader reads the next units into their
// memory rather than asking for new memory for every text.
void return_texts(InterchangeUnit& unit, UnitRecord& record) {
  unit.source = std::move(record.source);
  if (record.target) {
    unit.target = std::move(record.target);
  } else if (!record.targets.empty()) {
    auto& [locale, target] = record.targets.front();
    unit.targets.clear();
    if (target.text) unit.targets.emplace_back(std::move(locale), std::move(*target.text));
  }
  unit.extensions = std::move(record.extensions);
}

// Lets the memory of a spent value go: assigning it a fresh one would keep
// the room of its texts.
template <class T>
void let_go(T& value) {
  T spent = std::move(value);
  value = T();
}

// Builds `u` into `out`: its record, prepared, its entry under the unit's
// id as it stands, and the entry's text.
void build_unit(const UnitBuilder& builder, const PrepareCatalogueUnit& prepare,
                const std::optional<std::string>& target_locale, InterchangeUnit& u, BuiltUnit& out) {
  out.ok = out.prepared = false;
  std::optional<UnitRecord> record;
  try {
    record = builder.build(u, out.flat);
  } catch (const interchange::InterchangeError&) {
  } catch (const MessageError&) {
  }
  if (!record || !prepare(*record)) return;
  out.record = std::move(*record);
  out.prepared = true;
  if (PoCatalogue::build_streamed(target_locale, u.unit_id, out.record, out.entry, out.claim_id) !=
      PoCatalogueStep::Entry) {
    return;
  }
  out.text = render_catalogue_entry(out.entry);
  out.ok = true;
}

bool shows_unit_notes(const InterchangeCatalogueSource& source, const InterchangeUnit& u) {
  return source.is_xliff && u.unit_notes && !u.unit_notes->empty();
}

}  // namespace

InterchangeCatalogueBody write_interchange_catalogue_body(const InterchangeCatalogueSource& source,
                                                          const std::optional<std::string>& target_locale,
                                                          text::NativeOutput& out,
                                                          const std::vector<PrepareCatalogueUnit>& prepares,
                                                          const PoEntryFallback& fallback,
                                                          const std::function<void()>& tick,
                                                          const CatalogueHead& head) {
  InterchangeCatalogueBody body;
  std::unique_ptr<interchange::InterchangeReader> reader;
  try {
    // An XLIFF stream's reader wraps plural group members in their group.
    reader = interchange::InterchangeReader::open(
        source.path, source.is_xliff ? interchange::Format::Xliff : interchange::Format::Tmx,
        source.source_language, source.target_language, source.mode, /*strict=*/false, /*keep_header=*/false,
        /*group_context=*/source.is_xliff);
    // XLIFF: the reader reads complex units into trees (and units with only
    // plain notes as flat ones), and the builders read the trees into
    // records beside it. A member of a plural group stays an XML fragment,
    // wrapped in its group, for the builders to read.
    //
    // TMX: a header without a source language leaves it to the first unit,
    // so the reader reads complex units into trees in the context it has
    // for each, as the stream's reader does. With a source language, the
    // builders read every complex unit from its XML in the context of the
    // header as it was opened: the reader then only hands the unit's bytes
    // on, which keeps it ahead of the builders on files whose every unit is
    // complex (attributes on every unit).
    if (source.is_xliff) {
      reader->build_xliff_records(/*deferred=*/true);
    } else if (!reader->header().source_locale) {
      reader->build_tmx_records(source.requested_target, /*xliff_view=*/false, /*deferred=*/true);
    }
    // The ids are made unique in the order of the file on the builder
    // threads (the pipeline's ordered step, below): the reader reads on
    // without them.
    reader->ids_as_written();
  } catch (const interchange::InterchangeError&) {
    body.declined = true;
    return body;
  } catch (const MessageError&) {
    body.declined = true;
    return body;
  }
  const UnitBuilder builder(source, reader->header());
  PoCatalogue catalogue(target_locale, /*streamed=*/true);
  std::vector<detail::UnitPipeline<BuiltUnit>::Build> builds;
  // The last preparation serves the caller's thread.
  const PrepareCatalogueUnit& prepare_here = prepares.back();
  for (std::size_t b = 0; b + 1 < prepares.size(); ++b) {
    builds.emplace_back([&builder, &prepare = prepares[b], &source, &target_locale](InterchangeUnit& u,
                                                                                   BuiltUnit& out) {
      out.later = shows_unit_notes(source, u);
      if (out.later) {
        out.ok = out.prepared = out.flat = false;
        return;
      }
      build_unit(builder, prepare, target_locale, u, out);
    });
  }
  const interchange::Format format = source.is_xliff ? interchange::Format::Xliff : interchange::Format::Tmx;
  interchange::UniqueUnitIds ids;
  std::uint64_t count = 0;
  bool headed = !head;
  const auto write_head = [&] {
    out.append(head(catalogue.seen_locales()));
    headed = true;
  };
  // The builders took the id as written; an id given before becomes a
  // longer one, and the entry is built again under it. (An XLIFF id ending
  // in "]" may name a plural form, which the builder told by that id: the
  // host writes such a file.)
  const auto settle_ids = [&](detail::UnitPipeline<BuiltUnit>::Batch& batch) {
    for (std::size_t i = 0; i < batch.built.size(); ++i) {
      BuiltUnit& unit = batch.built[i];
      InterchangeUnit& u = batch.units[i];
      const std::size_t written_size = u.unit_id.size();
      const bool bracket = source.is_xliff && !u.unit_id.empty() && u.unit_id.back() == ']';
      ids.settle(u, format);
      if (u.unit_id.size() != written_size) {
        if (bracket) unit.prepared = unit.later = false;
        unit.ok = unit.prepared && PoCatalogue::build_streamed(target_locale, u.unit_id, unit.record, unit.entry,
                                                               unit.claim_id) == PoCatalogueStep::Entry;
        if (unit.ok) unit.text = render_catalogue_entry(unit.entry);
      }
    }
  };
  try {
    detail::UnitPipeline<BuiltUnit> pipeline(*reader, std::move(builds), settle_ids);
    const auto write_unit = [&](InterchangeUnit& u, BuiltUnit& unit) {
      out.put('\n');
      if (unit.text) {
        append_fitted_po_entry(out, *unit.text, u.unit_id);
      } else {
        append_fitted_po_entry(out, fallback(unit.entry), u.unit_id);
      }
      ++body.entries;
      if (unit.flat) return_texts(u, unit.record);
      if (unit.later) {
        let_go(unit.entry);
        unit.text.reset();
      }
    };
    while (auto* batch = pipeline.next()) {
      // The first batch's keys are claimed (and the locales it holds seen)
      // before any of its entries is written, so that the header can go
      // first; later units are written as they are claimed.
      for (std::size_t i = 0; i < batch->built.size(); ++i) {
        BuiltUnit& unit = batch->built[i];
        if (tick && ++count % 1024 == 0) tick();
        if (unit.later) build_unit(builder, prepare_here, target_locale, batch->units[i], unit);
        bool changed = false;
        if (!unit.ok || !catalogue.claim_streamed(unit.record, unit.entry, unit.claim_id, changed)) {
          body.declined = true;
          return body;
        }
        if (changed) unit.text = render_catalogue_entry(unit.entry);
        if (unit.later) {
          // Only its text is written (or its entry, left to the fallback).
          let_go(unit.record);
          if (unit.text) let_go(unit.entry);
        }
        if (headed) write_unit(batch->units[i], unit);
      }
      if (!headed) {
        write_head();
        for (std::size_t i = 0; i < batch->built.size(); ++i) write_unit(batch->units[i], batch->built[i]);
      }
      pipeline.release(*batch);
    }
    if (pipeline.read_error()) {
      body.declined = true;
      return body;
    }
  } catch (const interchange::InterchangeError&) {
    // The id set's temporary file failed: the host's read tells it.
    body.declined = true;
    return body;
  }
  if (!headed) write_head();
  body.seen_locales = catalogue.seen_locales();
  return body;
}

}  // namespace tesra::po
