#include "tesra/io_error.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace tesra {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text);
}

IoError IoError::from_errno(int error_number, std::string path) {
  return IoError(os_error_text(error_number) + " (os error " + std::to_string(error_number) + ")",
                 error_number, std::move(path));
}

}  // namespace tesra
