#include "tesra/fd_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tesra/io_error.hpp"
#include "tesra/message_value.hpp"

namespace tesra {

namespace {

// Calls `step(done)` (which moves bytes from position `done` on and returns
// the system call's result) until `size` bytes have moved.
template <class Step>
void transfer_all(std::size_t size, const char* short_message, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    if (n == 0) throw IoError(short_message);
    done += static_cast<std::size_t>(n);
  }
}

constexpr const char* kShortWrite = "failed to write whole buffer";
constexpr const char* kShortRead = "failed to fill whole buffer";

}  // namespace

void write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  transfer_all(size, kShortWrite, [&](std::size_t done) { return ::write(fd, p + done, size - done); });
}

void pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(data);
  transfer_all(size, kShortWrite, [&](std::size_t done) {
    return ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
  });
}

void pread_all(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  transfer_all(size, kShortRead, [&](std::size_t done) {
    return ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
  });
}

void fill_os_random(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(p + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    got += static_cast<std::size_t>(n);
  }
}

int create_anonymous_file(std::string_view owner) {
  const char* dir = std::getenv("TMPDIR");
  const std::string base = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  int fd;
  do {
    fd = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  std::string path = base + "/tesra-temporary-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    // Said plainly: the owner runs inside other work (reading a file,
    // writing one), whose own paths this failure must not be mistaken for.
    const int e = errno;
    throw IoError(std::string(owner) + " could not create its temporary file in " + clip_message_value(base) +
                      ": " + os_error_text(e) + " (os error " + std::to_string(e) + ")",
                  e);
  }
  ::unlink(path.c_str());
  return fd;
}

}  // namespace tesra
