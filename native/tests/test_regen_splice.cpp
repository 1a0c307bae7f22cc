// The splice output of a regeneration, and the texts it writes in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tesra/io_error.hpp"
#include "tesra/po_regen_scan.hpp"
#include "tesra/regen_splice.hpp"
#include "test_text_support.hpp"

namespace {

using tesra::interchange::RegenSplice;
using tesra::text::testing::TempPath;

struct Put {
  std::uint64_t start, end;
  const char* text;
};

std::string spliced(const std::string& original, std::initializer_list<Put> puts, bool crlf, std::uint64_t from = 0) {
  TempPath source(original), output;
  const int in = ::open(source.path.c_str(), O_RDONLY);
  const int out = ::open(output.path.c_str(), O_WRONLY | O_TRUNC);
  {
    RegenSplice splice(in, out, crlf, from);
    for (const Put& put : puts) splice.put(put.start, put.end, "<", put.text, ">");
    splice.finish();
  }
  ::close(in);
  ::close(out);
  return output.read();
}

TEST(RegenSplice, CopiesAroundThePlacesAndTakesTheOriginalsLineEnd) {
  const std::string original = "ab\r\ncdef\r\ng";
  EXPECT_EQ(spliced(original, {{1, 2, "x\ny"}, {6, 6, ""}}, true), "a<x\r\ny>\r\ncd<>ef\r\ng");
  EXPECT_EQ(spliced(original, {{1, 2, "x\ny"}}, false), "a<x\ny>\r\ncdef\r\ng");
  // From a position already reached, with nothing put: only the rest.
  EXPECT_EQ(spliced(original, {}, false, 4), "cdef\r\ng");
}

TEST(RegenSplice, CopiesAnOriginalLargerThanItsBuffers) {
  std::string original(3 << 20, 'a');
  original[(3 << 20) - 1] = 'z';
  const std::string out = spliced(original, {{1 << 20, (1 << 20) + 1, "b"}}, false);
  ASSERT_EQ(out.size(), original.size() + 2);
  EXPECT_EQ(out.substr((1 << 20) - 1, 5), "a<b>a");
  EXPECT_EQ(out.back(), 'z');
}

// Places close together, across the original's read windows, one whose
// bytes span a window's end and one that skips whole windows: the output
// is the original with each place replaced.
TEST(RegenSplice, CopiesEveryStretchBetweenPlacesAcrossItsReads) {
  std::string original(700000, ' ');
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
  for (std::uint64_t at = 5; at < 300000; at += 997) places.emplace_back(at, at + 3);
  places.emplace_back((1 << 18) - 2, (1 << 18) + 2);  // across the first window's end
  places.emplace_back(300000, 560000);
  places.emplace_back(699999, 700000);
  std::sort(places.begin(), places.end());
  TempPath source(original), output;
  const int in = ::open(source.path.c_str(), O_RDONLY);
  const int out = ::open(output.path.c_str(), O_WRONLY | O_TRUNC);
  std::string expected;
  std::uint64_t copied = 0;
  {
    RegenSplice splice(in, out, false);
    for (const auto& [start, end] : places) {
      if (start < copied) continue;
      splice.put(start, end, "", "X", "");
      expected += original.substr(copied, start - copied) + "X";
      copied = end;
    }
    splice.finish();
  }
  expected += original.substr(copied);
  ::close(in);
  ::close(out);
  EXPECT_EQ(output.read(), expected);
}

// A look at bytes behind the splice, in its window or ahead of it (a TMX
// source variant after its target's) moves nothing: the output is what the
// places alone make.
// Bytes copied under a hold are changed on its release, also after places
// put since and more output than the splice holds back otherwise.
TEST(RegenSplice, AHoldsBytesAreChangedOnItsRelease) {
  std::string original = "<g a=\"yes\">" + std::string(3 << 20, 'x') + "</g>";
  TempPath source(original), output;
  const int in = ::open(source.path.c_str(), O_RDONLY);
  const int out = ::open(output.path.c_str(), O_WRONLY | O_TRUNC);
  {
    RegenSplice splice(in, out, false);
    splice.hold(6);
    splice.put(12, 13, "", "y", "");
    splice.put((2 << 20) + 12, (2 << 20) + 13, "", "z", "");
    splice.release(6, 9, "no");
    splice.hold(original.size() - 2);
    splice.release();
    splice.finish();
  }
  ::close(in);
  ::close(out);
  std::string expected = original;
  expected.replace((2 << 20) + 12, 1, "z");
  expected.replace(12, 1, "y");
  expected.replace(6, 3, "no");
  EXPECT_EQ(output.read(), expected);
}

TEST(RegenSplice, PeeksAnywhereWithoutMovingTheCopy) {
  std::string original(600000, ' ');
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>('a' + i % 26);
  TempPath source(original), output;
  const int in = ::open(source.path.c_str(), O_RDONLY);
  const int out = ::open(output.path.c_str(), O_WRONLY | O_TRUNC);
  {
    RegenSplice splice(in, out, false);
    std::string scratch;
    splice.put(300000, 300002, "", "X", "");
    for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{10, 20}, {299990, 300010},
                                     {500000, 500030}, {599990, 600000}}) {
      EXPECT_EQ(splice.peek(start, end, scratch), original.substr(start, end - start));
    }
    splice.put(400000, 400001, "", "Y", "");
    splice.finish();
  }
  ::close(in);
  ::close(out);
  const std::string expected =
      original.substr(0, 300000) + "X" + original.substr(300002, 400000 - 300002) + "Y" + original.substr(400001);
  EXPECT_TRUE(output.read() == expected);
}

TEST(RegenSplice, AnOriginalEndingBeforeAPlaceIsAnIoError) {
  TempPath source(std::string(100, 'a')), output;
  const int in = ::open(source.path.c_str(), O_RDONLY);
  const int out = ::open(output.path.c_str(), O_WRONLY | O_TRUNC);
  {
    RegenSplice splice(in, out, false);
    EXPECT_THROW(splice.put(150, 160, "", "x", ""), tesra::IoError);
  }
  ::close(in);
  ::close(out);
}

struct DirectiveCase {
  const char* value;
  const char* lines;
};

class PoDirectiveLines : public testing::TestWithParam<DirectiveCase> {};

TEST_P(PoDirectiveLines, AsGettextWritesThem) {
  std::string out;
  tesra::po::append_po_directive_lines(out, "msgstr[1]", GetParam().value, "\r\n");
  EXPECT_EQ(out, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PoDirectiveLines,
    testing::Values(DirectiveCase{"", "msgstr[1] \"\"\r\n"},
                    DirectiveCase{"one\n", "msgstr[1] \"one\\n\"\r\n"},
                    DirectiveCase{"a\nb", "msgstr[1] \"\"\r\n\"a\\n\"\r\n\"b\"\r\n"},
                    DirectiveCase{"a\n\n", "msgstr[1] \"\"\r\n\"a\\n\"\r\n\"\\n\"\r\n"},
                    DirectiveCase{"\\\"\t\r\a\b\f\v\x01\x7f\xC3\xA9",
                                  "msgstr[1] \"\\\\\\\"\\t\\r\\a\\b\\f\\v\\001\\177\xC3\xA9\"\r\n"}));

}  // namespace
