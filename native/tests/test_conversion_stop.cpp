// A file conversion stopped by its caller's check between batches throws the
// check's exception and leaves neither the target nor a temporary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tesra/interchange.hpp"
#include "tesra/interchange_po_entries.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tesra::interchange;

struct Stopped {};

std::string tmx_text(int units) {
  std::string body;
  for (int n = 0; n < units; ++n) {
    body += "<tu tuid=\"t" + std::to_string(n) + "\"><tuv xml:lang=\"en\"><seg>one " + std::to_string(n) +
            "</seg></tuv><tuv xml:lang=\"de\"><seg>eins</seg></tuv></tu>";
  }
  return "<?xml version=\"1.0\"?><tmx version=\"1.4\"><header srclang=\"en\" creationtool=\"t\" "
         "creationtoolversion=\"1\" datatype=\"plaintext\" segtype=\"sentence\" adminlang=\"en\" o-tmf=\"x\"/>"
         "<body>" + body + "</body></tmx>";
}

std::string xliff_text(int units) {
  std::string body;
  for (int n = 0; n < units; ++n) {
    body += "<trans-unit id=\"u" + std::to_string(n) + "\"><source>one</source><target>eins</target></trans-unit>";
  }
  return "<?xml version=\"1.0\"?><xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\">"
         "<file original=\"a\" source-language=\"en\" target-language=\"de\" datatype=\"plaintext\"><body>" +
         body + "</body></file></xliff>";
}

std::string po_text(int entries) {
  std::string text = "msgid \"\"\nmsgstr \"\"\n\"Language: de\\n\"\n\n";
  for (int n = 0; n < entries; ++n) {
    text += "#, c-format\nmsgid \"one " + std::to_string(n) + "\"\nmsgstr \"eins\"\n\n";
  }
  return text;
}

using Convert = std::function<void(const std::string& source, const std::string& target,
                                   const tesra::StopCheck& check)>;

struct Case {
  const char* name;
  const char* source_name;
  std::string (*text)(int);
  Convert convert;
};

void files(Format in, Format out, bool copy, const std::string& source, const std::string& target,
           const tesra::StopCheck& check) {
  ASSERT_TRUE(convert_interchange_files(source, target, in, out, std::nullopt, std::nullopt, ReaderMode::Full, copy,
                                        check));
}

class ConversionStop : public testing::TestWithParam<Case> {};

TEST_P(ConversionStop, LeavesNoOutput) {
  const Case& c = GetParam();
  const fs::path directory =
      fs::temp_directory_path() / ("tesra-stop-" + std::to_string(::getpid()) + "-" + c.name);
  fs::remove_all(directory);
  fs::create_directories(directory);
  const std::string source = (directory / c.source_name).string();
  const std::string target = (directory / "out").string();
  std::ofstream(source, std::ios::binary) << c.text(2000);

  int asked = 0;
  c.convert(source, target, [&] { ++asked; });
  EXPECT_GT(asked, 2) << "asked between batches, not only at the ends";
  ASSERT_TRUE(fs::exists(target));
  fs::remove(target);

  int calls = 0;
  EXPECT_THROW(c.convert(source, target, [&] {
    if (++calls == 2) throw Stopped{};
  }), Stopped);
  EXPECT_EQ(calls, 2);
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(directory)) left += entry.path().filename() != c.source_name;
  EXPECT_EQ(left, 0u) << "no target and no temporary";
  fs::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, ConversionStop,
    testing::Values(
        Case{"tmx_to_xliff", "in.tmx", tmx_text,
             [](auto& s, auto& t, auto& k) { files(Format::Tmx, Format::Xliff, false, s, t, k); }},
        Case{"xliff_to_tmx", "in.xlf", xliff_text,
             [](auto& s, auto& t, auto& k) { files(Format::Xliff, Format::Tmx, false, s, t, k); }},
        Case{"tmx_copied", "in.tmx", tmx_text,
             [](auto& s, auto& t, auto& k) { files(Format::Tmx, Format::Tmx, true, s, t, k); }},
        Case{"po_to_tmx", "in.po", po_text,
             [](auto& s, auto& t, auto& k) {
               convert_po_to_interchange(s, t, false, std::nullopt, std::nullopt, tesra::po::PoMode::Auto, k);
             }},
        Case{"po_to_xliff", "in.po", po_text,
             [](auto& s, auto& t, auto& k) {
               convert_po_to_interchange(s, t, true, std::nullopt, std::nullopt, tesra::po::PoMode::Auto, k);
             }}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
