// A streamed TMX or XLIFF document written as write.po's catalogue, entry by
// entry as the file is read: each unit built as the stream builds it, made
// ready as the writer's preparation makes it, then gathered, claimed and
// rendered by the document catalogue's rules.
#include "tesra/po_interchange.hpp"
#include "tesra/text_format.hpp"
#include "tesra/xliff_unit.hpp"

namespace tesra::po {

namespace {

using interchange::InterchangeUnit;

// The unit record the stream hands on for `u`; nullopt for a unit it leaves
// to the host reader.
class UnitBuilder {
 public:
  UnitBuilder(const InterchangeCatalogueSource& source, const interchange::InterchangeHeader& opened)
      : source_(source), opened_(opened) {
    if (source.is_xliff) {
      xliff_ = interchange::xliff_unit_context(opened);
      xliff1_ = xliff_.version.starts_with("1");
    }
  }

  // Called before each batch: a file without a source language in its
  // header takes the first unit's.
  void start_batch(const interchange::InterchangeHeader& header) {
    if (source_.is_xliff) return;
    tmx_ = interchange::tmx_unit_context(opened_, source_.mode, source_.requested_target, std::nullopt);
    interchange::learn_tmx_source(tmx_, header);
  }

  std::optional<UnitRecord> build(InterchangeUnit& u) {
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
  const interchange::InterchangeHeader& opened_;
  interchange::XliffUnitContext xliff_;
  bool xliff1_ = false;
  interchange::TmxUnitContext tmx_;
};

}  // namespace

InterchangeCatalogueBody write_interchange_catalogue_body(const InterchangeCatalogueSource& source,
                                                          const std::optional<std::string>& target_locale,
                                                          text::NativeOutput& out,
                                                          const PrepareCatalogueUnit& prepare,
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
    if (!source.is_xliff) reader->build_tmx_records(source.requested_target);
  } catch (const interchange::InterchangeError&) {
    body.declined = true;
    return body;
  } catch (const MessageError&) {
    body.declined = true;
    return body;
  }
  const interchange::InterchangeHeader opened = reader->header();
  UnitBuilder builder(source, opened);
  PoCatalogue catalogue(target_locale);
  PoCatalogueEntry entry;
  std::string unit_id;
  std::uint64_t count = 0;
  const auto decline = [&] {
    body.declined = true;
    return body;
  };
  while (true) {
    interchange::InterchangeBatch batch = reader->read_units(256);
    if (batch.error) return decline();
    if (batch.units.empty()) break;
    builder.start_batch(reader->header());
    for (InterchangeUnit& u : batch.units) {
      if (tick && ++count % 1024 == 0) tick();
      unit_id.assign(u.unit_id);
      std::optional<UnitRecord> record;
      try {
        record = builder.build(u);
      } catch (const interchange::InterchangeError&) {
        return decline();
      } catch (const MessageError&) {
        return decline();
      }
      if (!record || !prepare(*record)) return decline();
      if (catalogue.next(unit_id, *record, entry) != PoCatalogueStep::Entry) return decline();
      out.put('\n');
      if (auto text = render_catalogue_entry(entry)) {
        out.append(*text);
      } else {
        out.append(fallback(entry));
      }
      ++body.entries;
    }
    reader->recycle(std::move(batch.units));
  }
  body.seen_locales = catalogue.seen_locales();
  return body;
}

}  // namespace tesra::po
