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
  text += "\n--\n\n";
  return text.c_str();
}

}  // namespace tesra::bindings
