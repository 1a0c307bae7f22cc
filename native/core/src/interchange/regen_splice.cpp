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
constexpr std::size_t kHoldBytes = 1 << 26;

// Reads up to `size` bytes at `offset`, fewer only at the end of the file.
std::size_t pread_up_to(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}
}  // namespace

RegenSplice::RegenSplice(int source_fd, int out_fd, bool crlf, std::uint64_t position)
    : source_fd_(source_fd), out_fd_(out_fd), crlf_(crlf), position_(position) {
  held_.reserve(kHeldBytes + kReadBytes);
}

void RegenSplice::flush() {
  hold_at_.reset();
  if (held_.empty()) return;
  write_all(out_fd_, held_.data(), held_.size());
  held_.clear();
}

void RegenSplice::copy_to(std::uint64_t offset) {
  while (position_ < offset) {
    std::uint64_t window_end = window_start_ + window_.size();
    if (position_ < window_start_ || position_ >= window_end) {
      // The places put are close together: the original is read a window
      // at a time, not once for every stretch between two of them.
      window_.resize(kReadBytes);
      window_.resize(pread_up_to(source_fd_, window_.data(), kReadBytes, position_));
      window_start_ = position_;
      window_end = window_start_ + window_.size();
      if (window_.empty()) {
        // The original ends before `offset`: the short read's own error.
        std::string rest(static_cast<std::size_t>(std::min<std::uint64_t>(offset - position_, kReadBytes)), '\0');
        pread_all(source_fd_, rest.data(), rest.size(), position_);
        continue;
      }
    }
    const auto from = static_cast<std::size_t>(position_ - window_start_);
    const auto n = static_cast<std::size_t>(std::min(offset, window_end) - position_);
    held_.append(window_.data() + from, n);
    position_ += n;
    flush_when_full();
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
  flush_when_full();
}

void RegenSplice::flush_when_full() {
  if (held_.size() >= kHeldBytes && (!hold_at_ || held_.size() >= kHoldBytes)) flush();
}

void RegenSplice::hold(std::uint64_t offset) {
  copy_to(offset);
  hold_at_ = held_.size();
  hold_offset_ = offset;
}

void RegenSplice::release() {
  hold_at_.reset();
  flush_when_full();
}

void RegenSplice::release(std::uint64_t start, std::uint64_t end, std::string_view text) {
  if (hold_at_ && start >= hold_offset_ && end >= start) {
    const std::size_t at = *hold_at_ + static_cast<std::size_t>(start - hold_offset_);
    const auto length = static_cast<std::size_t>(end - start);
    if (at + length <= held_.size()) held_.replace(at, length, text);
  }
  release();
}

std::string_view RegenSplice::original(std::uint64_t start, std::uint64_t end, std::string& scratch) {
  copy_to(start);
  return peek(start, end, scratch);
}

std::string_view RegenSplice::peek(std::uint64_t start, std::uint64_t end, std::string& scratch) const {
  if (end <= start) return {};
  if (start >= window_start_ && end <= window_start_ + window_.size()) {
    return std::string_view(window_).substr(static_cast<std::size_t>(start - window_start_),
                                            static_cast<std::size_t>(end - start));
  }
  scratch.resize(static_cast<std::size_t>(end - start));
  pread_all(source_fd_, scratch.data(), scratch.size(), start);
  return scratch;
}

void RegenSplice::finish() {
  // What the window holds from the last place put on, then the rest.
  if (position_ >= window_start_ && position_ < window_start_ + window_.size()) {
    held_.append(window_, static_cast<std::size_t>(position_ - window_start_));
    position_ = window_start_ + window_.size();
  }
  window_ = std::string();
  for (;;) {
    const std::size_t at = held_.size();
    held_.resize(at + kReadBytes);
    std::size_t got = 0;
    try {
      got = pread_up_to(source_fd_, held_.data() + at, kReadBytes, position_);
    } catch (...) {
      held_.resize(at);
      throw;
    }
    held_.resize(at + got);
    position_ += got;
    if (held_.size() >= kHeldBytes || got == 0) flush();
    if (got == 0) return;
  }
}

}  // namespace tesra::interchange
