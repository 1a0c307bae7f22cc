// Namespace well-formedness (see tesra/xml_namespaces.hpp).
#include "tesra/xml_namespaces.hpp"

#include <unordered_set>

#include "tesra/message_value.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::xml {

namespace {

std::string shown(std::string_view s) { return clip_message_value(s); }

// The prefix of a qualified name ("" when it has none).
std::string_view prefix_of(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

std::string_view local_of(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

}  // namespace

const std::string* NamespaceScope::lookup(std::string_view prefix) const {
  if (bindings_.empty()) return nullptr;
  const auto it = bindings_.find(std::string(prefix));
  if (it == bindings_.end() || it->second.empty()) return nullptr;
  return &it->second.back();
}

void NamespaceScope::check_name(std::string_view qname, std::string_view element) const {
  const std::size_t colon = qname.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view prefix = qname.substr(0, colon);
  const std::string_view local = qname.substr(colon + 1);
  if (prefix.empty() || local.empty() || local.find(':') != std::string_view::npos) {
    throw XmlSyntaxError("failed to parse qualified name " + shown(qname));
  }
  if (prefix == "xml" || lookup(prefix)) return;
  if (element.empty()) {
    throw XmlSyntaxError("namespace prefix " + shown(prefix) + " on " + shown(local) + " is not defined");
  }
  throw XmlSyntaxError("namespace prefix " + shown(prefix) + " for " + shown(local) + " on " + shown(element) +
                       " is not defined");
}

void NamespaceScope::open(std::string_view qname, std::string_view attributes, bool empty) {
  const std::size_t mark = declared_.size();
  // Most tags hold no prefixed name and no declaration: nothing to check.
  const bool declares = attributes.find("xmlns") != std::string_view::npos;
  const bool plain =
      !declares && qname.find(':') == std::string_view::npos && attributes.find(':') == std::string_view::npos;
  if (!plain) {
    try {
      // Declarations first: they apply to the tag's own names. A tag that
      // declares nothing (an xml:lang is the common case) skips this pass;
      // its prefixed names are counted in the next one.
      AttributeIterator it(declares ? attributes : std::string_view());
      std::size_t prefixed = 0;
      while (auto a = it.next()) {
        const std::string_view name = a->name;
        if (name != "xmlns" && name.substr(0, 6) != "xmlns:") {
          if (name.find(':') != std::string_view::npos) ++prefixed;
          continue;
        }
        std::string uri;
        unescape_value(a->raw_value, uri);
        if (name == "xmlns") {
          if (uri == kXmlNamespace || uri == kXmlnsNamespace) {
            throw XmlSyntaxError(uri == kXmlNamespace ? "xml namespace URI cannot be the default namespace"
                                                      : "reuse of the xmlns namespace name is forbidden");
          }
          // Bound under the empty prefix, which no name can carry, so that
          // element_namespace finds it.
          bindings_[std::string()].push_back(std::move(uri));
          declared_.emplace_back();
          continue;
        }
        const std::string_view prefix = name.substr(6);
        if (prefix.empty() || prefix.find(':') != std::string_view::npos) {
          throw XmlSyntaxError("failed to parse qualified name " + shown(name));
        }
        if (prefix == "xmlns") throw XmlSyntaxError("redefinition of the xmlns prefix is forbidden");
        if (prefix == "xml") {
          if (uri != kXmlNamespace) throw XmlSyntaxError("xml namespace prefix mapped to wrong URI");
          continue;
        }
        if (uri == kXmlNamespace) throw XmlSyntaxError("xml namespace URI mapped to wrong prefix");
        if (uri == kXmlnsNamespace) throw XmlSyntaxError("reuse of the xmlns namespace name is forbidden");
        if (uri.empty()) throw XmlSyntaxError("xmlns:" + shown(prefix) + ": empty XML namespace is not allowed");
        std::string key(prefix);
        bindings_[key].push_back(std::move(uri));
        declared_.push_back(std::move(key));
      }
      check_name(qname, {});
      // Attributes: declared prefixes, and one expanded name each (two
      // prefixes may stand for one namespace).
      it = AttributeIterator(attributes);
      scratch_.clear();
      // Expanded names are compared only when two or more names are
      // prefixed; uncounted, the first is expanded once a second shows.
      std::string_view first_prefixed;
      std::size_t counted = 0;
      const auto expand = [&](std::string_view name) {
        const std::string_view prefix = prefix_of(name);
        std::string expanded = prefix == "xml" ? std::string(kXmlNamespace) : *lookup(prefix);
        expanded += '\0';
        expanded += local_of(name);
        scratch_.push_back(std::move(expanded));
      };
      while (auto a = it.next()) {
        const std::string_view name = a->name;
        if (name == "xmlns" || name.substr(0, 6) == "xmlns:") continue;
        if (name.find(':') == std::string_view::npos) continue;
        check_name(name, qname);
        if (declares) {
          if (prefixed >= 2) expand(name);
          continue;
        }
        if (++counted == 1) {
          first_prefixed = name;
          continue;
        }
        if (counted == 2) expand(first_prefixed);
        expand(name);
      }
      if (scratch_.size() >= 2) {
        std::unordered_set<std::string_view> seen;
        for (const std::string& key : scratch_) {
          if (!seen.insert(key).second) {
            const std::size_t zero = key.find('\0');
            throw XmlSyntaxError("namespaced attribute " + shown(std::string_view(key).substr(zero + 1)) + " in " +
                                 shown(std::string_view(key).substr(0, zero)) + " redefined");
          }
        }
      }
    } catch (...) {
      undo(mark);
      throw;
    }
  }
  if (empty) undo(mark);
  else marks_.push_back(static_cast<std::uint32_t>(mark));
}

std::string_view NamespaceScope::element_namespace(std::string_view qname) const {
  const std::string_view prefix = prefix_of(qname);
  if (prefix == "xml") return kXmlNamespace;
  const std::string* uri = lookup(prefix);
  return uri ? std::string_view(*uri) : std::string_view();
}

void NamespaceScope::close() {
  if (marks_.empty()) return;
  undo(marks_.back());
  marks_.pop_back();
}

void NamespaceScope::undo(std::size_t mark) {
  while (declared_.size() > mark) {
    auto it = bindings_.find(declared_.back());
    it->second.pop_back();
    if (it->second.empty()) bindings_.erase(it);
    declared_.pop_back();
  }
}

}  // namespace tesra::xml
