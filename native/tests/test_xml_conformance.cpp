// What an XML processor must do before and around parsing: line ends and
// attribute values normalised, namespace well-formedness, and the interchange
// reader's rules that follow from them (versions, one seg per tuv).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "tesra/interchange.hpp"
#include "tesra/xml_chars.hpp"
#include "tesra/xml_namespaces.hpp"
#include "tesra/xml_pull.hpp"

namespace {

using namespace tesra::interchange;
using tesra::XmlEscape;
using tesra::xml::Event;

// The document's character data (text, CDATA, resolved references) and the
// raw values of its attributes, in order, as a reader of the events sees them.
struct Seen {
  std::string text;
  std::vector<std::string> values;
};

Seen tokenize(const std::string& doc) {
  tesra::xml::MemorySource source(doc);
  tesra::xml::PullParser p(source);
  Seen seen;
  for (Event e = p.next(); e != Event::End; e = p.next()) {
    if (e == Event::Text || e == Event::CData) seen.text += p.content();
    if (e == Event::Reference) {
      if (p.name()[0] == '#') tesra::xml::append_utf8(seen.text, tesra::xml::parse_char_reference(p.name()));
      else seen.text += tesra::xml::predefined_entity(p.name());
    }
    if (e == Event::StartTag || e == Event::EmptyTag) {
      for (auto it = p.attributes(); auto a = it.next();) seen.values.emplace_back(a->raw_value);
    }
  }
  return seen;
}

struct LineEnds {
  const char* name;
  std::string doc;
  std::string text;
  std::vector<std::string> values;
};

void PrintTo(const LineEnds& c, std::ostream* os) { *os << c.name; }

class LineEndCases : public testing::TestWithParam<LineEnds> {};

TEST_P(LineEndCases, NormalisedAsXmlRequires) {
  const LineEnds& c = GetParam();
  const Seen seen = tokenize(c.doc);
  EXPECT_EQ(seen.text, c.text);
  EXPECT_EQ(seen.values, c.values);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineEndCases,
    testing::Values(
        LineEnds{"CrLf", "<a>1\r\n2</a>", "1\n2", {}},
        LineEnds{"LoneCr", "<a>1\r2\r</a>", "1\n2\n", {}},
        LineEnds{"CrCrLf", "<a>\r\r\n</a>", "\n\n", {}},
        LineEnds{"LfCr", "<a>\n\r</a>", "\n\n", {}},
        LineEnds{"EscapedCrStays", "<a>1&#13;\r\n2&#xD;</a>", "1\r\n2\r", {}},
        LineEnds{"CrBeforeReference", "<a>1\r&amp;</a>", "1\n&", {}},
        LineEnds{"CData", "<a><![CDATA[1\r\n2\r]]></a>", "1\n2\n", {}},
        LineEnds{"AttributeWhiteSpace", "<a x=\"1\t2\n3\r\n4\r5\"/>", "", {"1 2 3 4 5"}},
        LineEnds{"AttributeReferencesStay", "<a x='&#9;&#10;&#13;' y=\"\r\n\"/>", "", {"&#9;&#10;&#13;", " "}},
        LineEnds{"CrLfBetweenAttributes", "<a\r\nx='1'\r\n\ty='2'\r\n/>", "", {"1", "2"}},
        LineEnds{"NoCr", "<a x='1'>t\tu\n</a>", "t\tu\n", {"1"}}),
    [](const testing::TestParamInfo<LineEnds>& info) { return std::string(info.param.name); });

TEST(XmlLineEnds, CrLfAcrossTextPiecesAndBuffers) {
  // Long texts come in pieces; a CR LF pair may fall on any cut.
  for (std::size_t pad = 65520; pad < 65545; ++pad) {
    const std::string body = std::string(pad, 'x') + "\r\n" + std::string(70000, 'y') + "\r\r\n]\r\n";
    const std::string doc = "<a>" + body + "</a>";
    std::string expected = body;
    tesra::xml::normalize_line_ends(expected);
    ASSERT_EQ(tokenize(doc).text, expected) << pad;
  }
  std::string all_cr(200000, '\r');
  EXPECT_EQ(tokenize("<a>" + all_cr + "\n</a>").text, std::string(200000, '\n'));
}

TEST(XmlLineEnds, OffsetsStillCountTheStreamBytes) {
  const std::string doc = "<a>\r\n<b x='\r\n'>1\r\n</b>\r\n</a>";
  tesra::xml::MemorySource source(doc);
  tesra::xml::PullParser p(source);
  std::vector<std::string> spans, raws;
  for (Event e = p.next(); e != Event::End; e = p.next()) {
    spans.push_back(doc.substr(p.event_start(), p.event_end() - p.event_start()));
    raws.emplace_back(p.raw());
  }
  EXPECT_EQ(spans, (std::vector<std::string>{"<a>", "\r\n", "<b x='\r\n'>", "1\r\n", "</b>", "\r\n", "</a>"}));
  EXPECT_EQ(raws, (std::vector<std::string>{"<a>", "\n", "<b x=' '>", "1\n", "</b>", "\n", "</a>"}));
}

// A comment longer than the read buffer is passed over, never held: its
// offsets still span it, and what would make it malformed is found on any cut.
TEST(XmlComments, ALongCommentIsPassedOverWithinTheBuffer) {
  for (std::size_t pad = 65520; pad < 65545; ++pad) {
    const std::string comment = "<!--" + std::string(pad, 'x') + "\r\n\xC3\xA9-\xF0\x9F\x98\x80" +
                                std::string(300000, 'y') + "-->";
    const std::string doc = comment + "\r\n<a>b</a>";
    tesra::xml::MemorySource source(doc);
    tesra::xml::PullParser p(source);
    ASSERT_EQ(p.next(), Event::Comment) << pad;
    EXPECT_EQ(p.event_start(), 0u);
    EXPECT_EQ(p.event_end(), comment.size());
    EXPECT_TRUE(p.content().empty());
    EXPECT_EQ(p.buffer_capacity(), tesra::xml::PullParser::kReadBufferSize);
    ASSERT_EQ(p.next(), Event::Text);
    EXPECT_EQ(p.raw(), "\n");
    ASSERT_EQ(p.next(), Event::StartTag);
    EXPECT_EQ(p.event_start(), comment.size() + 2);
  }
}

// The content of a long comment is what makes it malformed, as a caller's
// check of a comment would find it.
std::string passed_over(const std::string& doc) {
  tesra::xml::MemorySource source(doc);
  tesra::xml::PullParser p(source);
  EXPECT_EQ(p.next(), Event::Comment);
  std::string content(p.content());
  while (p.next() != Event::End) {
  }
  return content;
}

TEST(XmlComments, AMalformedLongCommentKeepsWhatMakesItSo) {
  const std::string x(70000, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {x + "--" + x, "--"}, {x + "-", "-"}, {x + "\xFF" + x, "\xFF"}, {x + "\x01", "\x01"},
      {x + "\xED\xA0\x80", "\xED"}, {x + "\xEF\xBF\xBE\x02--" + x + "-", "--\xEF\xBF\xBE-"},
  };
  for (const auto& [body, kept] : cases) {
    EXPECT_EQ(passed_over("<!--" + body + "--><a/>"), kept) << body.substr(70000, 12);
  }
  // A "--" or a character on every cut of a read.
  for (std::size_t pad = 65530; pad < 65545; ++pad) {
    EXPECT_EQ(passed_over("<!--" + std::string(pad, 'x') + "--" + x + "--><a/>"), "--") << pad;
    EXPECT_EQ(passed_over("<!--" + std::string(pad, 'x') + "-\xE2\x82\xAC-" + x + "--><a/>"), "") << pad;
  }
  EXPECT_THROW(tokenize("<!--" + x + x), tesra::xml::XmlSyntaxError);
  EXPECT_THROW(tokenize("<!--" + x + "--"), tesra::xml::XmlSyntaxError);
}

// A processing instruction or doctype longer than the read buffer is passed
// over as a long comment is: its offsets span it, a PI keeps its target, and
// its content is the first byte that makes it malformed, on any cut.
struct PassedOver {
  Event event;
  std::string name, content;
  std::uint64_t start, end;
  std::size_t capacity;
};

PassedOver first_event(const std::string& doc) {
  tesra::xml::MemorySource source(doc);
  tesra::xml::PullParser p(source);
  const Event event = p.next();
  PassedOver seen{event, std::string(p.name()), std::string(p.content()), p.event_start(), p.event_end(), 0};
  EXPECT_TRUE(p.raw().empty() || p.raw().size() < tesra::xml::PullParser::kReadBufferSize);
  while (p.next() != Event::End) {
  }
  seen.capacity = p.buffer_capacity();
  return seen;
}

TEST(XmlLongNodes, APassedOverNodeKeepsItsOffsetsAndItsFirstFault) {
  const std::string y(300000, 'y');
  for (std::size_t pad = 65520; pad < 65545; ++pad) {
    const std::string x(pad, 'x');
    const std::vector<std::tuple<std::string, Event, std::string, std::string>> cases = {
        {"<?target " + x + "\r\n\xC3\xA9?\xF0\x9F\x98\x80" + y + "?>", Event::ProcessingInstruction, "target", ""},
        {"<?target " + x + "?\x01" + y + "\xFF?>", Event::ProcessingInstruction, "target", "\x01"},
        {"<?target " + x + "\xED\xA0\x80" + y + "?>", Event::ProcessingInstruction, "target", "\xED"},
        {"<!DOCTYPE a [<!ENTITY e '" + x + "\xC3\xA9'><!-- ]> '\" -" + y + "--><?p ]>?>]>", Event::Doctype, "", ""},
        {"<!DOCTYPE a [<!-- " + x + "--->" + y + "<?p ??>]\x02>", Event::Doctype, "", "\x02"},
    };
    for (const auto& [node, event, name, fault] : cases) {
      const PassedOver seen = first_event(node + "\n<a>b</a>");
      EXPECT_EQ(seen.event, event) << pad;
      EXPECT_EQ(seen.name, name) << pad;
      EXPECT_EQ(seen.content, fault) << pad;
      EXPECT_EQ(seen.start, 0u);
      EXPECT_EQ(seen.end, node.size()) << pad;
      EXPECT_LE(seen.capacity, 2 * tesra::xml::PullParser::kReadBufferSize) << pad;
    }
  }
  // A short one is handed out whole, as before.
  const PassedOver shortened = first_event("<?target a\x01b?><a/>");
  EXPECT_EQ(shortened.content, " a\x01b");
  EXPECT_THROW(tokenize("<?target " + y), tesra::xml::XmlSyntaxError);
  EXPECT_THROW(tokenize("<!DOCTYPE a [<!-- " + y + "]>"), tesra::xml::XmlSyntaxError);
}

// An internal subset of markup declarations is passed over in the read
// buffer whatever cut of a read its declarations' "<" falls on.
TEST(XmlLongNodes, AnInternalSubsetOfDeclarationsKeepsTheBufferBounded) {
  std::string subset;
  for (int k = 0; k < 70000; ++k) subset += "<!ENTITY e 'v'>";
  for (std::size_t pad = 0; pad < 15; ++pad) {
    const std::string doctype = "<!DOCTYPE a" + std::string(pad + 1, ' ') + "[" + subset + "]>";
    const PassedOver seen = first_event(doctype + "<a/>");
    EXPECT_EQ(seen.event, Event::Doctype) << pad;
    EXPECT_EQ(seen.end, doctype.size()) << pad;
    EXPECT_LE(seen.capacity, 2 * tesra::xml::PullParser::kReadBufferSize) << pad;
  }
}

// An XML declaration or a processing instruction target that fills the
// read buffer would be held whole: it is refused, one byte short of that
// is read.
TEST(XmlLongNodes, ADeclarationOrTargetFillingTheBufferIsRefused) {
  const std::size_t buffer = tesra::xml::PullParser::kReadBufferSize;
  const std::string longest_target(buffer - 7, 't');
  const PassedOver kept = first_event("<?" + longest_target + " " + std::string(buffer, 'x') + "?><a/>");
  EXPECT_EQ(kept.event, Event::ProcessingInstruction);
  EXPECT_EQ(kept.name, longest_target);
  const std::string declaration = "<?xml version='1.0'" + std::string(buffer - 23, ' ') + "?>";
  ASSERT_EQ(declaration.size(), buffer - 2);
  EXPECT_EQ(first_event(declaration + "<a/>").event, Event::Declaration);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"<?xml version='1.0'" + std::string(buffer, ' ') + "?>", "XML declaration is longer than 65536 bytes"},
      {"<?xml version='1.0' encoding='" + std::string(buffer, 'x') + "'?>", "XML declaration is longer than"},
      {"<?" + longest_target + "t " + std::string(buffer, 'x') + "?>",
       "processing instruction target is longer than 65529 bytes"},
      {"<?" + std::string(10 * buffer, 't') + "?>", "processing instruction target is longer than"},
  };
  for (const auto& [head, message] : refused) {
    try {
      tokenize(head + "<a/>");
      ADD_FAILURE() << message;
    } catch (const tesra::xml::XmlSyntaxError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// ------------------------------------------------------------ the reader

struct Read {
  std::vector<InterchangeUnit> units;
  std::string error;
};

Read read(const std::string& doc, Format format, ReaderMode mode = ReaderMode::Full,
          std::optional<std::string> target = std::nullopt) {
  Read out;
  try {
    auto reader = InterchangeReader::open_bytes(doc, format, std::nullopt, target, mode, false);
    for (;;) {
      InterchangeBatch batch = reader->read_units(256);
      for (auto& u : batch.units) out.units.push_back(std::move(u));
      if (batch.error) {
        out.error = batch.error->host_message();
        break;
      }
      if (batch.units.empty()) break;
    }
  } catch (const InterchangeError& e) {
    out.error = e.host_message();
  }
  return out;
}

const std::string kCrLfTmx =
    "<?xml version=\"1.0\"?>\r\n<tmx version=\"1.4\">\r\n<header srclang=\"en\" creationtool=\"a\r\nb\"/>\r\n"
    "<body>\r\n<tu tuid=\"1\"><tuv xml:lang=\"en\"><seg>l1\r\nl2\rl3&#13;</seg></tuv>"
    "<tuv xml:lang=\"fr\"><seg>f\r\n</seg></tuv></tu>\r\n"
    "<tu tuid=\"2\" x=\"v\r\n\"><tuv xml:lang=\"en\"><seg>c\r\n<ph>p\r\n</ph></seg></tuv></tu>\r\n</body>\r\n</tmx>\r\n";

TEST(XmlLineEnds, ReaderTextsAndComplexFragments) {
  for (const bool from_file : {false, true}) {
    Read r;
    if (from_file) {
      char path[] = "/tmp/tesra-crlf-XXXXXX";
      const int fd = ::mkstemp(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, kCrLfTmx.data(), kCrLfTmx.size()), static_cast<ssize_t>(kCrLfTmx.size()));
      ::close(fd);
      auto reader = InterchangeReader::open(path, Format::Tmx, std::nullopt, std::nullopt, ReaderMode::Full, false);
      InterchangeBatch batch = reader->read_units(256);
      ::unlink(path);
      ASSERT_FALSE(batch.error);
      r.units = std::move(batch.units);
      EXPECT_EQ(reader->header().export_origin, "a b");
    } else {
      r = read(kCrLfTmx, Format::Tmx);
    }
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.units[0].source, "l1\nl2\nl3\r");
    ASSERT_EQ(r.units[0].targets.size(), 1u);
    EXPECT_EQ(r.units[0].targets[0].second, "f\n");
    ASSERT_TRUE(r.units[1].xml_fragment);
    // The fragment holds the file's bytes with their line ends normalised.
    const std::string& fragment = *r.units[1].xml_fragment;
    EXPECT_EQ(fragment.find('\r'), std::string::npos) << fragment;
    EXPECT_NE(fragment.find("<seg>c\n<ph>p\n</ph></seg>"), std::string::npos) << fragment;
  }
}

TEST(XmlLineEnds, TranscodedDocumentsToo) {
  // UTF-16LE with a byte-order mark: the complex unit is captured as read.
  std::string doc = "\xFF\xFE";
  for (char c : "<tmx version='1.4'><header srclang='en'/><body>\r\n<tu x='1'><tuv xml:lang='en'><seg>a\r\nb"
                "</seg></tuv></tu></body></tmx>") {
    if (c == '\0') break;
    doc += c;
    doc += '\0';
  }
  const Read r = read(doc, Format::Tmx);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].source, "a\nb");
  ASSERT_TRUE(r.units[0].xml_fragment);
  EXPECT_EQ(r.units[0].xml_fragment->find('\r'), std::string::npos);
}

TEST(XmlLineEnds, WriterEscapesWhatAReaderWouldChange) {
  std::string out;
  append_xml_escaped(out, "a\r\nb\t<", XmlEscape::quoted_text);
  EXPECT_EQ(out, "a&#13;\nb\t&lt;");
  out.clear();
  append_xml_escaped(out, "a\r\nb\t\"", XmlEscape::quoted_attribute);
  EXPECT_EQ(out, "a&#13;&#10;b&#9;&quot;");
}

// ------------------------------------------------------------ namespaces

struct Namespaced {
  const char* name;
  std::string doc;
  std::string error;  // empty: read
};

void PrintTo(const Namespaced& c, std::ostream* os) { *os << c.name; }

class NamespaceCases : public testing::TestWithParam<Namespaced> {};

TEST_P(NamespaceCases, RefusedAsTheHostParserRefuses) {
  const Namespaced& c = GetParam();
  const std::string doc = "<tmx version='1.4'" + c.doc + "</tmx>";
  EXPECT_EQ(read(doc, Format::Tmx).error, c.error.empty() ? "" : "invalid XML: " + c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NamespaceCases,
    testing::Values(
        Namespaced{"XmlPrefixRebound", " xmlns:xml='urn:x'>", "xml namespace prefix mapped to wrong URI"},
        Namespaced{"XmlPrefixKept", " xmlns:xml='http://www.w3.org/XML/1998/namespace'>", ""},
        Namespaced{"XmlnsPrefixDeclared", " xmlns:xmlns='urn:x'>", "redefinition of the xmlns prefix is forbidden"},
        Namespaced{"XmlnsNamespaceBound", " xmlns:p='http://www.w3.org/2000/xmlns/'>",
                   "reuse of the xmlns namespace name is forbidden"},
        Namespaced{"XmlNamespaceOtherPrefix", " xmlns:p='http://www.w3.org/XML/1998/namespace'>",
                   "xml namespace URI mapped to wrong prefix"},
        Namespaced{"XmlNamespaceDefault", " xmlns='http://www.w3.org/XML/1998/namespace'>",
                   "xml namespace URI cannot be the default namespace"},
        Namespaced{"EmptyPrefixDeclaration", " xmlns:p=''>", "xmlns:p: empty XML namespace is not allowed"},
        Namespaced{"UndeclaredElement", "><body><p:tu/></body>", "namespace prefix p on tu is not defined"},
        Namespaced{"UndeclaredInUnit", "><body><tu><tuv xml:lang='en'><seg><p:x/></seg></tuv></tu></body>",
                   "namespace prefix p on x is not defined"},
        Namespaced{"UndeclaredAttribute", "><body><tu p:a='1'/></body>",
                   "namespace prefix p for a on tu is not defined"},
        Namespaced{"ScopeEndsWithElement", "><body><tu xmlns:p='u'/><tu p:a='1'/></body>",
                   "namespace prefix p for a on tu is not defined"},
        Namespaced{"DeclaredOnSameTag", "><body><tu xmlns:p='u' p:a='1'/></body>", ""},
        Namespaced{"InheritedFromParent", " xmlns:p='u'><body><tu p:a='1'><p:x/></tu></body>", ""},
        Namespaced{"DuplicateExpandedName", " xmlns:p='u' xmlns:q='u'><body><tu p:a='1' q:a='2'/></body>",
                   "namespaced attribute a in u redefined"},
        Namespaced{"DuplicateAcrossAnotherPrefixedName",
                   " xmlns:p='u' xmlns:q='u'><body><tu p:a='1' xml:lang='en' q:a='2'/></body>",
                   "namespaced attribute a in u redefined"},
        Namespaced{"SameLocalOtherNamespaces", " xmlns:p='u' xmlns:q='v'><body><tu p:a='1' q:a='2'/></body>", ""},
        Namespaced{"BadQualifiedName", "><body><a:/></body>", "failed to parse qualified name a:"},
        Namespaced{"TwoColons", " xmlns:a='u'><body><a:b:c/></body>", "failed to parse qualified name a:b:c"}),
    [](const testing::TestParamInfo<Namespaced>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ versions, segs

class XliffVersions : public testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(XliffVersions, OnlyKnownVersionsAreRead) {
  const auto& [version, known] = GetParam();
  const std::string doc = "<xliff version=\"" + version +
                          "\"><file source-language='en' original='f'><body><trans-unit id='1'><source>a</source>"
                          "</trans-unit></body></file></xliff>";
  const Read r = read(doc, Format::Xliff);
  if (known) {
    EXPECT_EQ(r.error, "");
  } else {
    EXPECT_EQ(r.error, "unsupported XLIFF version \"" + version + "\" (versions 1.x and 2.x are read)");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, XliffVersions,
                         testing::Values(std::pair<std::string, bool>{"1.2", true}, std::pair<std::string, bool>{"1.1", true},
                                         std::pair<std::string, bool>{"2.0", true}, std::pair<std::string, bool>{"2.1.1", true},
                                         std::pair<std::string, bool>{"3.0", false}, std::pair<std::string, bool>{"", false},
                                         std::pair<std::string, bool>{"1.", false}, std::pair<std::string, bool>{"12", false},
                                         std::pair<std::string, bool>{"v2", false}));

TEST(TmxSegs, TheFirstSegOfATuvOnEveryMode) {
  const std::string doc =
      "<tmx version='1.4'><header srclang='en'/><body><tu tuid='1'>"
      "<tuv xml:lang='en'><seg>S</seg><seg>T</seg></tuv><tuv xml:lang='fr'><seg>A</seg><seg>C</seg></tuv>"
      "</tu></body></tmx>";
  for (const ReaderMode mode : {ReaderMode::Full, ReaderMode::Text, ReaderMode::TextStatus}) {
    const Read all = read(doc, Format::Tmx, mode);
    ASSERT_EQ(all.units.size(), 1u);
    EXPECT_EQ(all.units[0].source, "S");
    ASSERT_EQ(all.units[0].targets.size(), 1u);
    EXPECT_EQ(all.units[0].targets[0].second, "A");
    const Read one = read(doc, Format::Tmx, mode, "fr");
    ASSERT_EQ(one.units.size(), 1u);
    EXPECT_EQ(one.units[0].target, "A");
  }
  // Of two tuvs of the requested language the last is read.
  const Read last = read("<tmx version='1.4'><header srclang='en'/><body><tu tuid='1'>"
                         "<tuv xml:lang='en'><seg>S</seg></tuv><tuv xml:lang='fr'><seg>A</seg></tuv>"
                         "<tuv xml:lang='fr'><seg>B</seg></tuv></tu></body></tmx>",
                         Format::Tmx, ReaderMode::Text, "fr");
  ASSERT_EQ(last.units.size(), 1u);
  EXPECT_EQ(last.units[0].target, "B");
}

}  // namespace
