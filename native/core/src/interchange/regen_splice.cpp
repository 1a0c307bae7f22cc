#include "tesra/regen_splice.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tesra/fd_io.hpp"
#include "tesra/io_error.hpp"

namespace tesra::interchange {

namespace {
constexpr std::size_t kHeldBytes = 1 << 20;
constexpr std::size_t kReadBytes = 1 << 18;
}  // namespace

RegenSplice::RegenSplice(int source_fd, int out_fd, bool crlf, std::uint64_t position)
    : source_fd_(source_fd), out_fd_(out_fd), crlf_(crlf), position_(position) {
  held_.reserve(kHeldBytes + kReadBytes);
}

void RegenSplice::flush() {
  if (held_.empty()) return;
  write_all(out_fd_, held_.data(), held_.size());
  held_.clear();
}

void RegenSplice::copy_to(std::uint64_t offset) {
  while (position_ < offset) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - position_, kReadBytes));
    const std::size_t at = held_.size();
    held_.resize(at + want);
    pread_all(source_fd_, held_.data() + at, want, position_);
    position_ += want;
    if (held_.size() >= kHeldBytes) flush();
  }
}

void RegenSplice::append(std::string_view text) {
  if (!crlf_) {
    held_.append(text);
    return;
  }
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
    held_.append(text.substr(start, lf - start));
    held_.append("\r\n");
    start = lf + 1;
  }
  held_.append(text.substr(start));
}

void RegenSplice::put(std::uint64_t start, std::uint64_t end, std::string_view before, std::string_view text,
                      std::string_view after) {
  copy_to(start);
  position_ = std::max(position_, end);
  append(before);
  append(text);
  append(after);
  if (held_.size() >= kHeldBytes) flush();
}

void RegenSplice::finish() {
  for (;;) {
    const std::size_t at = held_.size();
    held_.resize(at + kReadBytes);
    ssize_t got;
    do {
      got = ::pread(source_fd_, held_.data() + at, kReadBytes, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      held_.resize(at);
      throw IoError::from_errno(errno);
    }
    held_.resize(at + static_cast<std::size_t>(got));
    position_ += static_cast<std::uint64_t>(got);
    if (held_.size() >= kHeldBytes || got == 0) flush();
    if (got == 0) return;
  }
}

}  // namespace tesra::interchange
