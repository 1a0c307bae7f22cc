// The seven placeholder functions of _tesra_native. Each converts its host
// arguments (in parameter order, strictly), builds the placeholder options,
// runs the engine with the interpreter lock released, and converts the
// result back. Engine failures become ValueError with the error's message.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "errors.hpp"
#include "bridge.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/placeholder.hpp"
#include "tesra/placeholder_projection.hpp"

namespace tesra::bindings {
namespace {

namespace ph = tesra::placeholder;

// The seven option arguments after type conversion, before they are
// interpreted (unknown names and zero limits are checked later, in order).
struct RawOptions {
  std::vector<std::string> syntaxes;
  std::vector<std::string> gettext_flags;
  bool auto_detect = true;
  std::optional<std::uint64_t> max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting;
};

std::vector<std::string> optional_str_sequence(py::handle value, Arg arg) {
  if (value.is_none()) return {};
  return arg_str_sequence(value, arg);
}

RawOptions convert_options(const char* function, py::handle syntaxes, py::handle gettext_flags,
                           py::handle auto_detect, py::handle max_input_bytes,
                           py::handle max_occurrences, py::handle max_placeholder_bytes,
                           py::handle max_nesting) {
  RawOptions raw;
  raw.syntaxes = optional_str_sequence(syntaxes, {function, "syntaxes"});
  raw.gettext_flags = optional_str_sequence(gettext_flags, {function, "gettext_flags"});
  raw.auto_detect = arg_bool(auto_detect, {function, "auto_detect"});
  raw.max_input_bytes = arg_optional_unsigned(max_input_bytes, {function, "max_input_bytes"});
  raw.max_occurrences = arg_optional_unsigned(max_occurrences, {function, "max_occurrences"});
  raw.max_placeholder_bytes =
      arg_optional_unsigned(max_placeholder_bytes, {function, "max_placeholder_bytes"});
  raw.max_nesting = arg_optional_unsigned(max_nesting, {function, "max_nesting"});
  return raw;
}

ph::Options build_options(const RawOptions& raw) {
  auto parsed = ph::parse_placeholder_options(raw.syntaxes, raw.gettext_flags, raw.auto_detect,
                                              raw.max_input_bytes, raw.max_occurrences,
                                              raw.max_placeholder_bytes, raw.max_nesting);
  if (!parsed) raise_message(PyExc_ValueError, parsed.error().message);
  return std::move(parsed).value();
}

// The engine's value, or ValueError with the engine's message.
template <class T>
T take(ph::Result<T>&& result) {
  if (!result) raise_message(PyExc_ValueError, ph::format_error(result.error()));
  return std::move(result).value();
}

// Runs one engine step without the interpreter lock (it touches no host
// object) and hands back its value, or raises its error as ValueError.
template <class Step>
auto engine_step(Step step) {
  std::optional<decltype(step())> result;
  {
    py::gil_scoped_release nogil;
    result.emplace(step());
  }
  return take(std::move(*result));
}

// The host text of a result: the caller's own str when the result is that
// text unchanged (an exact str is immutable, so handing it back is safe and
// spares decoding it again), a new str otherwise.
py::object result_text(py::handle original, std::string_view original_utf8,
                       std::string_view text) {
  if (PyUnicode_CheckExact(original.ptr()) && text == original_utf8) {
    return py::reinterpret_borrow<py::object>(original);
  }
  return build_str(text);
}

py::object optional_int(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& span,
                        bool first) {
  if (!span) return py::none();
  return py::int_(first ? span->first : span->second);
}

// Options in the order the signatures show them.
#define TESRA_PH_OPTION_ARGS                                                                     \
  py::arg("syntaxes") = py::none(), py::arg("gettext_flags") = py::none(),                      \
  py::arg("auto_detect") = py::bool_(true), py::arg("max_input_bytes") = py::none(),            \
  py::arg("max_occurrences") = py::none(), py::arg("max_placeholder_bytes") = py::none(),       \
  py::arg("max_nesting") = py::none()
#define TESRA_PH_OPTION_PARAMS                                                                   \
  py::object syntaxes, py::object gettext_flags, py::object auto_detect,                        \
      py::object max_input_bytes, py::object max_occurrences, py::object max_placeholder_bytes, \
      py::object max_nesting
#define TESRA_PH_OPTION_VALUES                                                                   \
  syntaxes, gettext_flags, auto_detect, max_input_bytes, max_occurrences,                       \
      max_placeholder_bytes, max_nesting
#define TESRA_PH_OPTION_TEXT                                                                     \
  "syntaxes=None, gettext_flags=None, auto_detect=True, max_input_bytes=None, "                 \
  "max_occurrences=None, max_placeholder_bytes=None, max_nesting=None)"

py::list detect_placeholders(py::object text_obj, TESRA_PH_OPTION_PARAMS) {
  constexpr const char* kName = "detect_placeholders";
  const std::string text = arg_str(text_obj, {kName, "text"});
  const ph::Options options =
      build_options(convert_options(kName, TESRA_PH_OPTION_VALUES));
  std::vector<ph::Occurrence> found =
      engine_step([&] { return ph::detect_placeholders_in_text(text, options); });
  py::list out(found.size());
  for (std::size_t k = 0; k < found.size(); ++k) {
    const ph::Occurrence& o = found[k];
    out[k] = py::make_tuple(py::str(std::string(ph::syntax_name(o.syntax))),
                            py::str(std::string(ph::role_name(o.role))),
                            py::str(std::string(ph::value_type_name(o.value_type))),
                            build_str(o.key), py::int_(o.start_byte), py::int_(o.end_byte),
                            optional_int(o.key_span, true), optional_int(o.key_span, false),
                            build_str(o.original_text));
  }
  return out;
}

py::tuple project_placeholders(py::object text_obj, TESRA_PH_OPTION_PARAMS) {
  constexpr const char* kName = "project_placeholders";
  const std::string text = arg_str(text_obj, {kName, "text"});
  const ph::Options options = build_options(convert_options(kName, TESRA_PH_OPTION_VALUES));
  ph::TextProjection p = engine_step([&] { return ph::project_text(text, options); });
  ClassSet classes = load_document_model_classes();
  py::dict tag_map = build_tag_map_objects(classes, p.tag_map);
  // Nothing projected: the text is its own single part, one host str serves both.
  const auto* only_text = p.tag_map.empty() && p.parts.size() == 1
                              ? std::get_if<TextPartRecord>(&p.parts.front())
                              : nullptr;
  if (only_text != nullptr && only_text->value == p.text) {
    py::object same = result_text(text_obj, text, p.text);
    py::list parts(1);
    parts[0] = call_one(classes.TextPart, same);
    return py::make_tuple(same, std::move(tag_map), std::move(parts),
                          build_str(p.token_namespace));
  }
  py::list parts = build_part_list(classes, p.parts);
  return py::make_tuple(result_text(text_obj, text, p.text), std::move(tag_map), std::move(parts),
                        build_str(p.token_namespace));
}

py::tuple canonicalize_placeholders(py::object text_obj, TESRA_PH_OPTION_PARAMS) {
  constexpr const char* kName = "canonicalize_placeholders";
  const std::string text = arg_str(text_obj, {kName, "text"});
  const ph::Options options = build_options(convert_options(kName, TESRA_PH_OPTION_VALUES));
  ph::CanonicalText c = engine_step([&] { return ph::canonicalize_text(text, options); });
  return py::make_tuple(result_text(text_obj, text, c.text), build_str(c.signature));
}

py::tuple reform_placeholders(py::object candidate_source_obj, py::object candidate_target_obj,
                              py::object query_source_obj, TESRA_PH_OPTION_PARAMS) {
  constexpr const char* kName = "reform_placeholders";
  const std::string candidate_source = arg_str(candidate_source_obj, {kName, "candidate_source"});
  const std::string candidate_target = arg_str(candidate_target_obj, {kName, "candidate_target"});
  const std::string query_source = arg_str(query_source_obj, {kName, "query_source"});
  const ph::Options options = build_options(convert_options(kName, TESRA_PH_OPTION_VALUES));
  ph::ReformedTarget r = engine_step([&] {
    return ph::reform_candidate_target(candidate_source, candidate_target, query_source, options);
  });
  return py::make_tuple(build_str(r.text), py::bool_(r.changed), build_str(r.signature));
}

py::object build_unit(UnitRecord unit) {
  ClassSet classes = load_document_model_classes();
  return build_unit_data_object(classes, unit);
}

// Runs one unit-level engine step on a record read from the host and builds
// the host unit from its result.
template <class Step>
py::object run_unit_step(UnitRecord unit, Step step) {
  return build_unit(engine_step([&] { return step(std::move(unit)); }));
}

py::object project_data_placeholders(py::object data, py::object runtime_placeholders,
                                     py::object inline_placeholders, py::object project_targets,
                                     TESRA_PH_OPTION_PARAMS) {
  constexpr const char* kName = "project_data_placeholders";
  const bool runtime = arg_bool(runtime_placeholders, {kName, "runtime_placeholders"});
  const bool inline_codes = arg_bool(inline_placeholders, {kName, "inline_placeholders"});
  const bool targets = arg_bool(project_targets, {kName, "project_targets"});
  const RawOptions raw = convert_options(kName, TESRA_PH_OPTION_VALUES);
  UnitRecord unit = read_unit_data_object(data);
  ph::Options options = build_options(raw);
  options.runtime_placeholders = runtime;
  options.inline_placeholders = inline_codes;
  options.project_targets = targets;
  return run_unit_step(std::move(unit), [&options](UnitRecord u) {
    return ph::project_data_tokens(std::move(u), options);
  });
}

py::object resolve_data_placeholders(py::object data) {
  return run_unit_step(read_unit_data_object(data),
                       [](UnitRecord u) { return ph::resolve_data_tokens(std::move(u)); });
}

py::object literalize_data_placeholders(py::object data) {
  return run_unit_step(read_unit_data_object(data),
                       [](UnitRecord u) { return ph::literalize_data_tokens(std::move(u)); });
}

}  // namespace

void register_placeholder_functions(py::module_& m) {
  m.def("detect_placeholders", &detect_placeholders, py::arg("text"), TESRA_PH_OPTION_ARGS,
        text_signature("detect_placeholders(text, " TESRA_PH_OPTION_TEXT));
  m.def("project_placeholders", &project_placeholders, py::arg("text"), TESRA_PH_OPTION_ARGS,
        text_signature("project_placeholders(text, " TESRA_PH_OPTION_TEXT));
  m.def("project_data_placeholders", &project_data_placeholders, py::arg("data"),
        py::arg("runtime_placeholders") = py::bool_(true),
        py::arg("inline_placeholders") = py::bool_(true),
        py::arg("project_targets") = py::bool_(true), TESRA_PH_OPTION_ARGS,
        text_signature("project_data_placeholders(data, runtime_placeholders=True, "
                       "inline_placeholders=True, project_targets=True, " TESRA_PH_OPTION_TEXT));
  m.def("resolve_data_placeholders", &resolve_data_placeholders, py::arg("data"),
        text_signature("resolve_data_placeholders(data)"));
  m.def("literalize_data_placeholders", &literalize_data_placeholders, py::arg("data"),
        text_signature("literalize_data_placeholders(data)"));
  m.def("canonicalize_placeholders", &canonicalize_placeholders, py::arg("text"),
        TESRA_PH_OPTION_ARGS,
        text_signature("canonicalize_placeholders(text, " TESRA_PH_OPTION_TEXT));
  m.def("reform_placeholders", &reform_placeholders, py::arg("candidate_source"),
        py::arg("candidate_target"), py::arg("query_source"), TESRA_PH_OPTION_ARGS,
        text_signature("reform_placeholders(candidate_source, candidate_target, query_source, "
                       TESRA_PH_OPTION_TEXT));
}

}  // namespace tesra::bindings
