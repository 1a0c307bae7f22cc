// File-to-file conversion between TMX and XLIFF, or a validated byte copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tesra/fd_io.hpp"
#include "tesra/interchange.hpp"
#include "tesra/io_error.hpp"
#include "tesra/safe_file.hpp"
#include "tesra/xliff_unit.hpp"

namespace tesra::interchange {

namespace {

constexpr std::size_t kConvertBatch = 256;
// Units held back while a TMX names no target language yet; a file that
// goes on longer than this without one is left to the host.
constexpr std::size_t kMaxHeldBytes = 16u << 20;

// A byte copy of the source through the target's safe output.
void copy_file(const std::string& source_path, const std::string& target_path) {
  try {
    const int in = open_input_file(source_path);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{in};
    SafeOutputFile out(target_path);
    std::string buffer(OutputFile::kBufferSize, '\0');
    for (;;) {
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
    out.commit();
  } catch (const IoError& e) {
    throw InterchangeError::from(e);
  }
}

// Reads the whole document strictly; the number of units, and the header.
std::uint64_t validate_for_copy(const std::string& path, Format format, InterchangeHeader& header) {
  auto reader = InterchangeReader::open(path, format, std::nullopt, std::nullopt, ReaderMode::Full, true);
  std::uint64_t count = 0;
  for (;;) {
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

bool header_declines(const InterchangeHeader& h, bool formats_differ) {
  return !h.source_locale || h.target_locales.size() > 1 || (formats_differ && !h.target_locale);
}

// A TMX unit that repeats the target language: the document reader keeps
// the last variant, which the writer cannot choose.
bool repeats_target(const InterchangeUnit& unit, const InterchangeHeader& header) {
  if (unit.target || !header.target_locale) return false;
  int matches = 0;
  for (const auto& [locale, text] : unit.targets) {
    if (same_locale_tag(locale, *header.target_locale) && ++matches > 1) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> convert_interchange_files(const std::string& source_path,
                                                       const std::string& target_path, Format input,
                                                       Format output,
                                                       const std::optional<std::string>& source_language,
                                                       const std::optional<std::string>& target_language,
                                                       ReaderMode mode, bool copy_if_same) {
  if (copy_if_same && mode == ReaderMode::Full && input == output) {
    InterchangeHeader header;
    const std::uint64_t count = validate_for_copy(source_path, input, header);
    if (same_languages(header, source_language, target_language)) {
      copy_file(source_path, target_path);
      return count;
    }
  }
  auto reader = InterchangeReader::open(source_path, input, source_language, target_language, mode, false);
  // Rich TMX units (dates, usage counts, properties, notes) are read as the
  // document reader reads them; XLIFF keeps their notes, and the records
  // keep no more than that. Inline codes and anything the engine leaves to
  // the host reader decline the file.
  const bool rich_units = input == Format::Tmx && output == Format::Xliff && mode == ReaderMode::Full;
  if (rich_units) reader->build_tmx_records(target_language.has_value(), true);
  InterchangeHeader header = reader->header();
  // Rich XLIFF units (inline codes, notes, context groups) are read into
  // records as the document reader reads them, against the header as it
  // stood at open.
  const bool rich_xliff = input == Format::Xliff && mode == ReaderMode::Full;
  const XliffUnitContext xliff_context = xliff_unit_context(header);
  const bool differ = input != output;
  // A TMX header often names no target language: the units do. Units are
  // held back until the first target language shows (or the document ends)
  // so that the XLIFF file element can name it; a second language later
  // declines the file, as it would from the start.
  std::vector<InterchangeUnit> held;
  std::size_t held_bytes = 0;
  if (differ && input == Format::Tmx && header.source_locale && header.target_locales.empty()) {
    while (reader->header().target_locales.empty() && !reader->finished()) {
      InterchangeBatch batch = reader->read_units(kConvertBatch);
      if (batch.error) throw *batch.error;
      if (batch.units.empty()) break;
      for (InterchangeUnit& unit : batch.units) {
        held_bytes += unit.source.size() + (unit.xml_fragment ? unit.xml_fragment->size() : 0);
        held.push_back(std::move(unit));
      }
      if (held_bytes > kMaxHeldBytes) return std::nullopt;
    }
    const InterchangeHeader& seen = reader->header();
    header.target_locales = seen.target_locales;
    header.target_languages = seen.target_languages;
    header.target_locale = seen.target_locale;
    header.target_language = seen.target_language;
  }
  if (header_declines(header, differ)) return std::nullopt;
  const bool is_xliff = output == Format::Xliff;
  std::string datatype;
  if (is_xliff) {
    datatype = "plaintext";
    if (input == Format::Xliff) {
      if (const std::string* dt = reader->unit_in_progress_extension("data_type")) datatype = *dt;
    }
  }
  InterchangeWriter writer = InterchangeWriter::begin(OutputFile::create(target_path), is_xliff, header, datatype);
  // The reader's TMX ids are already what the XLIFF writer would make of
  // them: one registry serves both.
  if (input == Format::Tmx && is_xliff) writer.use_unique_record_ids();
  writer.expect_units(reader->expected_units());
  std::uint64_t count = 0;
  auto write = [&](InterchangeUnit& unit) -> bool {
    if (!unit.complex) {
      if (input == Format::Tmx && is_xliff && repeats_target(unit, header)) return false;
      writer.write_unit(unit, input == Format::Xliff, header);
      return true;
    }
    if (rich_xliff && unit.xml_fragment) {
      std::optional<UnitRecord> record = xliff_unit_record(unit, xliff_context);
      if (!record) return false;
      // The document reader gives a file of one target language its units'
      // targets in that language as their own, codes included.
      if (!is_xliff && header.target_locale) collapse_single_target(*record, *header.target_locale);
      std::optional<InterchangeUnit> rich =
          interchange_unit_from_native(unit.unit_id, std::move(*record), header, is_xliff, true);
      if (!rich) return false;
      writer.write_unit(*rich, true, header);
      return true;
    }
    if (!rich_units || !unit.tmx_record) return false;
    UnitRecord& record = *unit.tmx_record;
    // Every text of the record was read from the XML and checked there:
    // it is safe to write again as it is.
    std::optional<InterchangeUnit> rich = interchange_unit_from_native(unit.unit_id, std::move(record), header, true, true);
    if (!rich) return false;
    writer.write_unit(*rich, false, header);
    return true;
  };
  for (InterchangeUnit& unit : held) {
    if (!write(unit)) return std::nullopt;
    ++count;
  }
  held = {};
  for (;;) {
    InterchangeBatch batch = reader->read_units(kConvertBatch);
    if (batch.error) throw *batch.error;
    if (batch.units.empty()) break;
    if (header_declines(reader->header(), differ)) return std::nullopt;
    writer.prefetch_ids(batch.units);
    for (InterchangeUnit& unit : batch.units) {
      if (!write(unit)) return std::nullopt;
      ++count;
    }
    reader->recycle(std::move(batch.units));
  }
  writer.finish();
  return count;
}

}  // namespace tesra::interchange
