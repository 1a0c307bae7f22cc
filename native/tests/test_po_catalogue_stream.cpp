// write.po's catalogue of a streamed TMX or XLIFF file, read on the reader
// thread, built on builder threads and written in order: long files, so
// that every thread has batches of its own, with ids given more than once
// across batches (made unique in order as they are taken) and a fault or a
// decline far into the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tesra/interchange.hpp"
#include "tesra/po_interchange.hpp"
#include "tesra/text_format.hpp"
#include "test_text_support.hpp"

namespace tesra::po {
namespace {

using tesra::text::testing::TempPath;

constexpr int kUnits = 3000;

std::string xliff_file(const std::string& original, const std::string& units) {
  return "<file original=\"" + original +
         "\" source-language=\"en-US\" target-language=\"de-DE\" datatype=\"plaintext\"><body>\n" + units +
         "</body></file>\n";
}

std::string xliff(const std::string& files) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xliff version=\"1.2\" "
         "xmlns=\"urn:oasis:names:tc:xliff:document:1.2\">" +
         files + "</xliff>\n";
}

// Unit i: "u<i>", every tenth one a note; every hundredth one "again", whose
// repeated id the reader numbers, and whose source is the same as the
// others' (so that each takes its unique id as context).
std::string units(int count, const std::string& tail = "", const std::string& verb = "Open") {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const bool again = i % 100 == 50;
    const std::string id = again ? "again" : "u" + std::to_string(i);
    const std::string source = again ? "Same" : verb + " panel " + std::to_string(i);
    out += "<trans-unit id=\"" + id + "\"><source>" + source + "</source><target state=\"translated\">Feld " +
           std::to_string(i) + "</target>";
    if (i % 10 == 3) out += "<note>checked " + std::to_string(i) + "</note>";
    out += "</trans-unit>\n";
  }
  return out + tail;
}

struct Written {
  InterchangeCatalogueBody body;
  std::string bytes;
  std::vector<std::vector<std::string>> heads;
};

Written write_catalogue(const std::string& content, bool with_head = true) {
  TempPath input(content);
  TempPath output;
  InterchangeCatalogueSource source;
  source.path = input.path;
  source.is_xliff = true;
  const std::vector<PrepareCatalogueUnit> prepares(3, [](UnitRecord&) { return true; });
  Written written;
  text::NativeOutput out(::open(output.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  written.body = write_interchange_catalogue_body(
      source, std::nullopt, out, prepares, [](const PoCatalogueEntry&) { return std::string("FALLBACK\n"); }, {},
      with_head ? CatalogueHead([&](const std::vector<std::string>& seen) {
        written.heads.push_back(seen);
        return std::string("HEAD\n");
      })
                : CatalogueHead());
  out.close();
  written.bytes = output.read();
  return written;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(PoCatalogueStream, LongFileWithRepeatedIdsIsWrittenInOrder) {
  // Two files of the same ids: the second file's ids are qualified by its
  // index, its repeated ones numbered on from the first file's.
  const std::string content = xliff(xliff_file("a", units(kUnits)) + xliff_file("b", units(kUnits, "", "Close")));
  const Written w = write_catalogue(content);
  ASSERT_FALSE(w.body.declined);
  EXPECT_EQ(w.body.entries, 2u * kUnits);
  ASSERT_EQ(w.heads.size(), 1u);
  EXPECT_EQ(w.heads[0], std::vector<std::string>{"de-DE"});
  EXPECT_EQ(w.bytes.rfind("HEAD\n\n", 0), 0u);
  // Entries in document order.
  std::size_t at = 0;
  for (int i : {0, 1, 499, 2999}) {
    const std::size_t next = w.bytes.find("msgid \"Open panel " + std::to_string(i) + "\"", at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next;
  }
  // "Same" is taken first by the first "again"; every later one takes its
  // unique id as context: the ids a reader gives, read in one thread.
  auto reader = interchange::InterchangeReader::open_bytes(content, interchange::Format::Xliff, std::nullopt,
                                                           std::nullopt, interchange::ReaderMode::Full, false);
  std::vector<std::string> repeated;
  for (;;) {
    interchange::InterchangeBatch batch = reader->read_units(256);
    ASSERT_FALSE(batch.error);
    if (batch.units.empty()) break;
    for (const auto& unit : batch.units) {
      if (unit.source == "Same") repeated.push_back(unit.unit_id);
    }
  }
  ASSERT_EQ(repeated.size(), 2u * kUnits / 100);
  EXPECT_EQ(count_of(w.bytes, "msgctxt"), repeated.size() - 1);
  at = 0;
  for (std::size_t i = 1; i < repeated.size(); ++i) {
    const std::size_t next = w.bytes.find("msgctxt \"" + repeated[i] + "\"\n", at);
    ASSERT_NE(next, std::string::npos) << repeated[i];
    at = next;
  }
  // Qualified by a file's index and numbered (so not only as written).
  EXPECT_TRUE(std::any_of(repeated.begin(), repeated.end(), [](const std::string& id) {
    return id.find(':') != std::string::npos && id.find('#') != std::string::npos;
  }));
  EXPECT_EQ(count_of(w.bytes, "#. checked"), 2u * kUnits / 10);
}

TEST(PoCatalogueStream, HeadComesFirstEvenWithoutUnits) {
  const Written w = write_catalogue(xliff(xliff_file("a", "")));
  ASSERT_FALSE(w.body.declined);
  EXPECT_EQ(w.body.entries, 0u);
  EXPECT_EQ(w.bytes, "HEAD\n");
  EXPECT_EQ(w.heads, std::vector<std::vector<std::string>>{{}});
  EXPECT_EQ(write_catalogue(xliff(xliff_file("a", units(3))), false).bytes.find("HEAD"), std::string::npos);
}

// The file-to-file conversion reads on the same threads and settles its
// ids as it takes the units.
TEST(PoConvertStream, LongFileWithRepeatedIds) {
  TempPath input(xliff(xliff_file("a", units(kUnits)) + xliff_file("b", units(kUnits, "", "Close"))));
  TempPath output;
  EXPECT_EQ(convert_interchange_to_po(input.path, output.path, true, std::nullopt, std::nullopt,
                                      interchange::ReaderMode::Full),
            2u * kUnits);
  const std::string written = output.read();
  // Every "Same" but the first takes its own id as context, numbered.
  EXPECT_EQ(count_of(written, "msgid \"Same\""), 2u * kUnits / 100);
  EXPECT_EQ(count_of(written, "msgctxt"), 2u * kUnits / 100 - 1);
  EXPECT_EQ(count_of(written, "msgctxt \"again#59\"\n"), 1u);
  EXPECT_LT(written.find("msgid \"Open panel 2999\""), written.find("msgid \"Close panel 0\""));
}

TEST(PoConvertStream, FaultFarIntoTheFileLeavesNoOutput) {
  TempPath input(xliff(xliff_file("a", units(kUnits, "<trans-unit id=\"bad\"><source>x</target></trans-unit>\n"))));
  const std::string target = input.path + ".po";
  EXPECT_THROW(convert_interchange_to_po(input.path, target, true, std::nullopt, std::nullopt,
                                         interchange::ReaderMode::Full),
               interchange::InterchangeError);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

// A fault of the file or a unit the engine leaves to the host, far into the
// file: the whole file is declined.
class PoCatalogueStreamDecline : public ::testing::TestWithParam<const char*> {};

TEST_P(PoCatalogueStreamDecline, FarIntoTheFile) {
  const Written w = write_catalogue(xliff(xliff_file("a", units(kUnits, GetParam()))));
  EXPECT_TRUE(w.body.declined);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoCatalogueStreamDecline,
    ::testing::Values(
        // not well-formed
        "<trans-unit id=\"bad\"><source>x</target></trans-unit>\n",
        // a plural group
        "<group id=\"p\" restype=\"x-gettext-plurals\"><trans-unit id=\"p[0]\"><source>a file</source></trans-unit>"
        "<trans-unit id=\"p[1]\"><source>%d files</source></trans-unit></group>\n",
        // a gettext domain header
        "<trans-unit id=\"h\" restype=\"x-gettext-domain-header\"><source>Project-Id-Version: x\n</source>"
        "</trans-unit>\n"));

}  // namespace
}  // namespace tesra::po
