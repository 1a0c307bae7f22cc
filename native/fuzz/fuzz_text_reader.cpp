// Whole native text files: the reader must accept or reject any bytes with a
// diagnostic, never crash; and whatever it accepts must render canonically and
// read back to equal records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "tesra/text_format.hpp"

namespace {

using tesra::fuzz::MemoryFile;
using tesra::fuzz::require;

struct ReadResult {
  tesra::DocumentHeader header;
  tesra::UnitBatch units;
};

bool read_all(const std::string& path, ReadResult& out) {
  try {
    tesra::text::NativeTextReader reader(path);
    out.header = reader.header();
    std::string id;
    tesra::UnitRecord unit;
    while (reader.next_unit(id, unit)) out.units.emplace_back(std::move(id), std::move(unit));
    return true;
  } catch (const tesra::text::NativeReadError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFile input(data, size);
  ReadResult first;
  if (!read_all(input.path(), first)) return 0;

  // Render what was read and read it again.
  MemoryFile rendered(nullptr, 0);
  {
    tesra::text::NativeOutput out(::dup(rendered.fd()));
    try {
      tesra::text::validate_native_header_keys(first.header);
      tesra::text::write_native_document_header(out, first.header);
      for (const auto& [id, unit] : first.units) {
        tesra::text::validate_native_unit_keys(id, unit);
        tesra::text::write_native_unit(out, id, unit);
      }
      out.close();
    } catch (const tesra::text::NativeValueError&) {
      // The reader admits repeated keys the writer refuses; nothing to compare.
      out.close_quietly();
      return 0;
    }
  }
  ReadResult second;
  require(read_all(rendered.path(), second));
  require(second.header == first.header);
  require(second.units == first.units);
  return 0;
}
