// Whole PO catalogues: the reader must accept or reject any bytes with a
// message, never crash; and what it accepts, regrouped into entries, written
// and read again, must give the same units.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "tesra/io_error.hpp"
#include "tesra/po.hpp"
#include "tesra/text_format.hpp"

namespace {

using tesra::fuzz::MemoryFile;
using tesra::fuzz::require;
namespace po = tesra::po;

struct ReadResult {
  tesra::DocumentHeader header;
  tesra::TextPairs metadata;
  tesra::UnitBatch units;
};

bool read_all(const std::string& path, ReadResult& out) {
  try {
    auto state = po::read_po_header(path, std::nullopt, std::nullopt, po::PoMode::Gettext);
    out.header = state->header;
    out.metadata = state->metadata;
    while (true) {
      po::PoUnitBatch batch = po::read_po_units(*state, 7);
      for (auto& unit : batch.units) out.units.push_back(std::move(unit));
      if (batch.error) std::rethrow_exception(batch.error);
      if (batch.units.empty()) return true;
    }
  } catch (const tesra::MessageError&) {
    return false;
  }
}

// Shapes the PO format itself cannot carry back: a carriage return ending a
// comment line is read as part of the line end, a reference file name with a
// comma is split at it, a reference whose file is empty or ends in a colon
// reads back otherwise, forms beyond the declared count are not written, and a
// header that declares no forms at all is refused by the writer.
bool round_trip_expected(std::string_view input, const ReadResult& read) {
  if (input.find('\r') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    if (line.find("#:") != std::string_view::npos && line.find(',') != std::string_view::npos) return false;
    start = end + 1;
  }
  int plural_forms = 0;
  for (const auto& [k, v] : read.metadata) plural_forms += k == "Plural-Forms";
  if (plural_forms > 1) return false;
  const auto nplurals = po::po_plural_forms_nplurals(read.metadata);
  if (nplurals && *nplurals == 0) return false;  // refused by the writer
  for (const auto& [id, unit] : read.units) {
    for (const auto& [k, v] : unit.extensions) {
      if (k != "references") continue;
      // Pieces are "file" or "file:line"; an empty file, or one ending in a
      // colon, does not read back as itself.
      std::size_t start = 0;
      while (true) {
        const std::size_t end = std::min(v.find(", ", start), v.size());
        const std::string_view piece = std::string_view(v).substr(start, end - start);
        if (piece.empty() || piece.front() == ':' || piece.back() == ':') return false;
        if (end == v.size()) break;
        start = end + 2;
      }
    }
    if (unit.plural && nplurals) {
      for (const auto& [k, v] : unit.plural->extensions) {
        if (k == "gettext_index" && std::stoull(v) >= *nplurals) return false;
      }
    }
  }
  return true;
}

// The writer's refusal of a text that a catalogue cannot carry (U+0000, or
// U+0004 in a string), which the reader takes as written.
bool refused_as_uncarried(const tesra::MessageError& error) {
  return std::string_view(error.what()).ends_with(", which a PO catalogue cannot carry");
}

// Writes what was read as the writers write it and reads it back.
void round_trip(const ReadResult& first) {
  MemoryFile rendered(nullptr, 0);
  {
    const po::ExtensionMap extensions = po::extension_map_of(first.header.extensions);
    const po::PoHeaderBlock header = po::build_po_export_header(extensions, first.header.target_locale);
    const auto entries = po::build_po_entries(first.units, first.header.target_locale, po::PoMode::Gettext,
                                              po::po_plural_forms_nplurals(header.metadata));
    tesra::text::NativeOutput out(::dup(rendered.fd()));
    po::write_po_header(out, header);
    for (const auto& entry : entries) po::write_po_entry(out, entry);
    out.close();
  }
  ReadResult second;
  require(read_all(rendered.path(), second));
  require(second.units == first.units);

  // Written as the export writes it, every message keeps a key of its own
  // and reads back under the same id with the same texts.
  MemoryFile keyed(nullptr, 0);
  {
    const po::ExtensionMap extensions = po::extension_map_of(first.header.extensions);
    const po::PoHeaderBlock header = po::build_po_export_header(extensions, first.header.target_locale);
    std::vector<std::string> ids;
    auto entries = po::build_po_entries(first.units, first.header.target_locale, po::PoMode::Gettext,
                                        po::po_plural_forms_nplurals(header.metadata), &ids);
    po::PoMessageKeys keys;
    for (std::size_t i = 0; i < entries.size(); ++i) keys.claim(entries[i], ids[i]);
    tesra::text::NativeOutput out(::dup(keyed.fd()));
    po::write_po_header(out, header);
    for (const auto& entry : entries) po::write_po_entry(out, entry);
    out.close();
  }
  ReadResult third;
  require(read_all(keyed.path(), third));
  require(third.units.size() == first.units.size());
  for (std::size_t i = 0; i < first.units.size(); ++i) {
    require(third.units[i].first == first.units[i].first);
    require(third.units[i].second.source == first.units[i].second.source);
    require(third.units[i].second.target == first.units[i].second.target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFile input(data, size);
  ReadResult first;
  if (!read_all(input.path(), first)) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!round_trip_expected(bytes, first)) return 0;
  try {
    round_trip(first);
  } catch (const tesra::MessageError& error) {
    if (!refused_as_uncarried(error)) throw;
  }
  return 0;
}
