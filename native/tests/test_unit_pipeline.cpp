// The unit pipeline's ordered step: however the builders share the batches
// out, it sees every batch once, in the order of the file, after the batch
// was built and before the caller takes it; a step that throws stops the
// pipeline with its own error.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "../core/src/po/unit_pipeline.hpp"
#include "tesra/interchange.hpp"

namespace {

using tesra::interchange::Format;
using tesra::interchange::InterchangeReader;
using tesra::interchange::InterchangeUnit;
using tesra::interchange::ReaderMode;
using Pipeline = tesra::po::detail::UnitPipeline<int>;

// Units u0, u1, ... of one XLIFF file: several batches of the pipeline.
std::unique_ptr<InterchangeReader> open_units(int count) {
  std::string xliff =
      "<xliff version=\"1.2\"><file original=\"f\" source-language=\"en\" target-language=\"de\"><body>";
  for (int i = 0; i < count; ++i) {
    xliff += "<trans-unit id=\"u" + std::to_string(i) + "\"><source>s</source></trans-unit>";
  }
  xliff += "</body></file></xliff>";
  auto reader = InterchangeReader::open_bytes(xliff, Format::Xliff, std::nullopt, std::nullopt, ReaderMode::Full,
                                              false, true);
  reader->ids_as_written();
  return reader;
}

TEST(UnitPipelineOrderedStep, SeesEveryBuiltBatchOnceInFileOrder) {
  constexpr int kUnits = 3000;
  auto reader = open_units(kUnits);
  std::vector<std::string> seen;  // written by the ordered step only
  std::atomic<int> building{0};
  const Pipeline::Build build = [&](InterchangeUnit& unit, int& made) {
    ++building;
    made = std::stoi(unit.unit_id.substr(1));
  };
  Pipeline pipeline(*reader, {build, build, build}, [&](Pipeline::Batch& batch) {
    for (std::size_t i = 0; i < batch.units.size(); ++i) {
      // Built before the step, and taken only after it.
      ASSERT_EQ(batch.built[i], std::stoi(batch.units[i].unit_id.substr(1)));
      seen.push_back(batch.units[i].unit_id);
      batch.units[i].unit_id += "!";
    }
  });
  int taken = 0;
  while (auto* batch = pipeline.next()) {
    for (const InterchangeUnit& unit : batch->units) {
      EXPECT_EQ(unit.unit_id, "u" + std::to_string(taken) + "!");
      ++taken;
    }
    pipeline.release(*batch);
  }
  EXPECT_FALSE(pipeline.read_error());
  EXPECT_EQ(taken, kUnits);
  EXPECT_EQ(building.load(), kUnits);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kUnits));
  for (int i = 0; i < kUnits; ++i) ASSERT_EQ(seen[i], "u" + std::to_string(i));
}

TEST(UnitPipelineOrderedStep, AThrowingStepStopsThePipelineWithItsError) {
  auto reader = open_units(2000);
  int steps = 0;
  Pipeline pipeline(*reader, {[](InterchangeUnit&, int&) {}, [](InterchangeUnit&, int&) {}},
                    [&](Pipeline::Batch&) {
                      if (++steps == 3) throw std::runtime_error("third batch");
                    });
  int batches = 0;
  try {
    while (auto* batch = pipeline.next()) {
      ++batches;
      pipeline.release(*batch);
    }
    FAIL() << "the step's error was not raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "third batch");
  }
  EXPECT_LE(batches, 2);
}

}  // namespace
