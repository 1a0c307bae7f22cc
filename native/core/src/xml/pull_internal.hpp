// Internals of the pull tokenizer shared by its source files.
#pragma once

#include <unicode/ucnv.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tesra/xml_pull.hpp"

namespace tesra::xml {

std::string_view icu_name(std::string_view encoding);

// Decodes a document in a non-UTF-8 encoding into UTF-8, chunk by chunk.
struct PullParser::Decoder {
  UConverter* from = nullptr;
  UConverter* to = nullptr;
  std::vector<char> raw;
  std::size_t raw_pos = 0, raw_end = 0;
  bool raw_eof = false;
  bool flushed = false;
  std::array<UChar, 4096> pivot{};
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  std::string name;

  explicit Decoder(std::string_view encoding) : raw(PullParser::kReadBufferSize), name(encoding) {
    const std::string_view icu = icu_name(encoding);
    if (icu.empty()) {
      throw XmlSyntaxError("unsupported document encoding " + std::string(encoding));
    }
    UErrorCode status = U_ZERO_ERROR;
    from = ucnv_open(std::string(icu).c_str(), &status);
    if (U_SUCCESS(status)) to = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status)) {
      close();
      throw XmlSyntaxError("unsupported document encoding " + std::string(encoding));
    }
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(from, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  }
  ~Decoder() { close(); }
  void close() {
    if (from) ucnv_close(from);
    if (to) ucnv_close(to);
    from = to = nullptr;
  }

  // Converts raw bytes (refilled from `source`) into UTF-8 at `out`.
  std::size_t read(ByteSource& source, char* out, std::size_t capacity) {
    char* target = out;
    while (target == out && !flushed) {
      if (raw_pos == raw_end && !raw_eof) {
        raw_pos = 0;
        raw_end = source.read(raw.data(), raw.size());
        raw_eof = raw_end == 0;
      }
      const char* src = raw.data() + raw_pos;
      UErrorCode status = U_ZERO_ERROR;
      ucnv_convertEx(to, from, &target, out + capacity, &src, raw.data() + raw_end, pivot.data(),
                     &pivot_source, &pivot_target, pivot.data() + pivot.size(), false, raw_eof,
                     &status);
      raw_pos = static_cast<std::size_t>(src - raw.data());
      if (status == U_BUFFER_OVERFLOW_ERROR) break;
      if (U_FAILURE(status)) {
        throw XmlSyntaxError("cannot decode input as " + name + ": " + u_errorName(status));
      }
      if (raw_eof) flushed = true;
    }
    return static_cast<std::size_t>(target - out);
  }

  // Bytes read before the encoding was known are decoded first.
  void prime(const char* bytes, std::size_t length) {
    if (length > raw.size()) raw.resize(length);
    std::memcpy(raw.data(), bytes, length);
    raw_pos = 0;
    raw_end = length;
  }
};


}  // namespace tesra::xml
