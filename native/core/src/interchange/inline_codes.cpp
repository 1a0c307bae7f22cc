// Which elements of a segment are inline codes (see inline_codes.hpp).
#include "inline_codes.hpp"

#include <algorithm>
#include <initializer_list>

namespace tesra::interchange {

namespace {

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool is_tmx_container(std::string_view local) { return local == "hi" || local == "sub"; }

bool is_xliff_structural(std::string_view local) { return is_one_of(local, {"g", "mrk", "pc", "sub"}); }

bool is_xliff_atomic(std::string_view local) {
  return is_one_of(local, {"bpt", "bx", "cp", "ec", "em", "ept", "ex", "it", "ph", "sc", "sm", "ut", "x"});
}

bool is_foreign_namespace(std::string_view ns) {
  return !ns.empty() && !ns.starts_with("urn:oasis:names:tc:xliff:document:");
}

}  // namespace tesra::interchange
