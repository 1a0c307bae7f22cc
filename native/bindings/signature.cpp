#include "signature.hpp"

#include <deque>
#include <mutex>
#include <string>

namespace tesra::bindings {

const char* text_signature(std::string_view signature) {
  // pybind11 keeps the pointer, so the texts live as long as the process.
  static std::mutex lock;
  static std::deque<std::string> texts;
  std::lock_guard<std::mutex> guard(lock);
  std::string& text = texts.emplace_back(signature);
  // pybind11 gives every function a non-None __self__ (its function record),
  // so the host would strip a "$self" parameter from the unbound function
  // already and then strip the next parameter again when binding a method.
  // A plain "self" parameter is dropped exactly once, on binding.
  if (const auto at = text.find("($self"); at != std::string::npos) text.erase(at + 1, 1);
  text += "\n--\n\n";
  return text.c_str();
}

}  // namespace tesra::bindings
