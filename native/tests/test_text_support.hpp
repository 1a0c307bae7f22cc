// Helpers of the native text format tests: files made from literal bytes and
// errors rendered as the host sees them.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tesra/text_format.hpp"

namespace tesra::text::testing {

// An anonymous in-memory file holding `bytes`, positioned at its start.
inline int memory_file(const std::string& bytes) {
  const int fd = memfd_create("tesra-text-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// A named temporary file path, removed with the object.
struct TempPath {
  std::string path;
  TempPath() {
    char name[] = "/tmp/tesra-text-test-XXXXXX";
    const int fd = mkstemp(name);
    ::close(fd);
    path = name;
  }
  explicit TempPath(const std::string& bytes) : TempPath() {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempPath() { ::unlink(path.c_str()); }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// "TSR014 at line 1, column 3: message @offset", or the I/O failure's text.
inline std::string describe(const NativeReadError& e) {
  if (const auto* d = e.diagnostic()) {
    return d->host_message() + " @" + std::to_string(d->span.start.offset);
  }
  return std::string("io: ") + e.what();
}

}  // namespace tesra::text::testing
