// Input/output failures of the native core. The core knows nothing of the
// host: it throws IoError, and the binding layer turns it into the host's
// OSError family (by error number when there is one).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tesra {

class IoError : public std::runtime_error {
 public:
  // A failure reported by the operating system: `error_number` is its errno,
  // `what()` is the operating system's text for it followed by
  // " (os error N)".
  // `path` is the file the failure concerns (empty when there is none); the
  // host shows it as the error's file name.
  static IoError from_errno(int error_number, std::string path = {});

  // A failure of the engine's own making, without an error number (a short
  // read, a size overflow, a registry that is no longer usable...), or with
  // one and a text of its own ("not a regular file").
  explicit IoError(const std::string& message, int error_number = 0, std::string path = {})
      : std::runtime_error(message), error_number_(error_number), path_(std::move(path)) {}

  // 0 when the failure carries no operating-system error number.
  int error_number() const noexcept { return error_number_; }
  // The file concerned, or the empty text.
  const std::string& path() const noexcept { return path_; }

 private:
  int error_number_;
  std::string path_;
};

// The operating system's text for an error number, e.g. "No such file or
// directory", without the " (os error N)" suffix. Thread-safe.
std::string os_error_text(int error_number);

// A fault inside the engine that is no one's input error; the binding layer
// raises it as the host's RuntimeError with this text.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tesra
