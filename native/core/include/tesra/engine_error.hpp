// A failure that is the input's or the caller's fault and is told by a
// message alone (a syntax error with its position, a value out of range, an
// unknown mode). The binding layer raises it as the host's ValueError with
// the message as its single argument. Operating-system failures are
// tesra::IoError (io_error.hpp) instead.
#pragma once

#include <stdexcept>
#include <string>

namespace tesra {

class MessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tesra
