// Namespace well-formedness of a document read with the pull tokenizer: the
// prefixes of element and attribute names must be declared, the reserved
// `xml` and `xmlns` prefixes and their names keep their meaning, a prefix is
// never declared empty, and no element carries two attributes of one
// expanded name. Documents that break these rules are refused, as the host's
// XML parser refuses them, so that both roads read the same files.
//
//   tesra::xml::NamespaceScope scope;
//   on a start tag:  scope.open(parser.name(), parser.attributes_raw(), empty);
//   on an end tag:   scope.close();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tesra::xml {

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

class NamespaceScope {
 public:
  // Takes the tag's declarations into scope and checks its names; throws
  // XmlSyntaxError. An empty-element tag leaves nothing in scope.
  void open(std::string_view qname, std::string_view attributes, bool empty);
  // Ends the innermost open element's scope.
  void close();
  // The namespace of an element name in the scope of the innermost open
  // start tag ("" for none); the name's prefix is declared, as open checked.
  std::string_view element_namespace(std::string_view qname) const;

 private:
  // The namespace name bound to a prefix, or nullptr when none is.
  const std::string* lookup(std::string_view prefix) const;
  // An element's name (`element` empty) or an attribute's on `element`.
  void check_name(std::string_view qname, std::string_view element) const;
  void undo(std::size_t mark);

  std::unordered_map<std::string, std::vector<std::string>> bindings_;
  std::vector<std::string> declared_;  // prefixes in declaration order, for undo
  std::vector<std::uint32_t> marks_;   // declared_.size() at each open element
  std::vector<std::string> scratch_;
};

}  // namespace tesra::xml
