#include "tesra/locale_tag.hpp"

namespace tesra {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool all_alpha(std::string_view s) {
  for (char c : s) {
    if (!alpha(c)) return false;
  }
  return true;
}

}  // namespace

std::string primary_language_subtag(std::string_view locale) {
  const std::size_t end = locale.find_first_of("-_");
  std::string out(locale.substr(0, end));
  for (char& c : out) c = lower(c);
  return out;
}

bool same_locale_tag(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = lower(a[i]), y = lower(b[i]);
    if (x == '_') x = '-';
    if (y == '_') y = '-';
    if (x != y) return false;
  }
  return true;
}

bool locale_tag_extends(std::string_view tag, std::string_view wanted) noexcept {
  const std::size_t n = wanted.size();
  return n != 0 && tag.size() > n + 1 && (tag[n] == '-' || tag[n] == '_') && same_locale_tag(tag.substr(0, n), wanted);
}

int locale_match_rank(std::string_view tag, std::string_view wanted) noexcept {
  if (same_locale_tag(tag, wanted)) return 2;
  return locale_tag_extends(tag, wanted) ? 1 : 0;
}

std::string folded_locale_tag(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    c = lower(c);
    if (c == '_') c = '-';
  }
  return out;
}

std::string normalize_locale_tag(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t end = tag.find_first_of("-_", start);
    std::string_view part = tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!first) out.push_back('-');
    if (first) {
      for (char c : part) out.push_back(lower(c));
    } else if (part.size() == 2 && all_alpha(part)) {
      for (char c : part) out.push_back(upper(c));
    } else if (part.size() == 4 && all_alpha(part)) {
      out.push_back(upper(part[0]));
      for (std::size_t i = 1; i < part.size(); ++i) out.push_back(lower(part[i]));
    } else {
      out.append(part);
    }
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tesra
