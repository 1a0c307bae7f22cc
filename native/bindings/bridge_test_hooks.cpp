// Private members of _tesra_native for the test suite. They drive the
// document-model bridge (class lookup, building, reading, the batch queue),
// the argument helpers, the error mapping and the one-call-at-a-time guard
// without any file format. Registered after every public member; the names
// start with an underscore and are not part of the public surface.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

#include "args.hpp"
#include "borrow.hpp"
#include "bridge.hpp"
#include "errors.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/codecs.hpp"
#include "tesra/locale_tag.hpp"
#include "tesra/registry.hpp"

namespace tesra::bindings {

namespace {

// A queue of units standing in for a reader: push() reads a host unit into a
// record now; read_batch() builds every queued unit, keeping them queued when
// the build fails.
struct UnitQueue {
  BorrowFlag borrow;
  UnitBatch pending;
};

template <std::size_t N>
py::tuple names_tuple(const std::array<std::string_view, N>& names) {
  py::tuple out(N);
  for (std::size_t i = 0; i < N; ++i) out[i] = build_str(names[i]);
  return out;
}

DocumentHeader read_header(py::handle document) {
  const auto texts = [](py::handle value) {
    std::vector<std::string> out;
    for (py::handle item : value) out.push_back(read_required_string(item));
    return out;
  };
  DocumentHeader h;
  h.source_locale = read_required_string(document.attr("source_locale"));
  h.target_locale = read_optional_string(document.attr("target_locale"));
  h.target_locales = texts(document.attr("target_locales"));
  h.format_version = read_required_string(document.attr("format_version"));
  h.export_origin = read_required_string(document.attr("export_origin"));
  h.export_timestamp = read_required_string(document.attr("export_timestamp"));
  h.source_language = read_optional_string(document.attr("source_language"));
  h.target_language = read_optional_string(document.attr("target_language"));
  h.target_languages = texts(document.attr("target_languages"));
  h.extensions = read_extensions_attribute(document.attr("extensions"), "extensions");
  return h;
}

}  // namespace

void register_bridge_test_hooks(py::module_& m) {
  m.def(
      "_roundtrip_data",
      [](py::object data) {
        const UnitRecord record = read_unit_data_object(data);
        const ClassSet classes = load_document_model_classes();
        return build_unit_data_object(classes, record);
      },
      py::arg("data"), text_signature("_roundtrip_data(data)"));

  m.def(
      "_build_with_status",
      [](py::object data, py::object code) {
        UnitRecord record = read_unit_data_object(data);
        const std::uint64_t value = arg_unsigned(code, {"_build_with_status", "code"});
        if (value > 255) throw py::value_error("code must fit in 8 bits");
        record.status = static_cast<StatusCode>(value);
        return build_unit_data_object(load_document_model_classes(), record);
      },
      py::arg("data"), py::arg("code"), text_signature("_build_with_status(data, code)"));

  m.def(
      "_merge_targets",
      [](py::object first, py::object second) {
        UnitRecord a = read_unit_data_object(first);
        UnitRecord b = read_unit_data_object(second);
        for (auto& entry : b.targets) a.targets.push_back(std::move(entry));
        return build_unit_data_object(load_document_model_classes(), a);
      },
      py::arg("first"), py::arg("second"), text_signature("_merge_targets(first, second)"));

  m.def(
      "_text_pairs_dict",
      [](py::object pairs) {
        TextPairs native;
        for (py::handle pair : pairs) {
          py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
          native.emplace_back(read_required_string(t[0]), read_required_string(t[1]));
        }
        return build_text_pairs_dict(native);
      },
      py::arg("pairs"), text_signature("_text_pairs_dict(pairs)"));

  m.def(
      "_rebuild_document",
      [](py::object document) {
        const DocumentHeader header = read_header(document);
        UnitBatch units;
        py::object data = document.attr("data");
        for (py::handle key : data) {
          units.emplace_back(read_required_string(key), read_unit_data_object(data[key]));
        }
        const ClassSet classes = load_document_model_classes();
        py::dict rebuilt;
        for (const auto& [unit_id, record] : units) {
          rebuilt[build_str(unit_id)] = build_unit_data_object(classes, record);
        }
        return build_base_structure_object(classes.BaseStructure, header, rebuilt);
      },
      py::arg("document"), text_signature("_rebuild_document(document)"));

  m.def(
      "_codec_tables",
      [] {
        return py::make_tuple(names_tuple(kStatusNames), names_tuple(kPluralCategoryNames),
                              names_tuple(kTagTypeNames));
      },
      text_signature("_codec_tables()"));

  m.def(
      "_meta_is_empty",
      [](py::object meta) { return read_meta_object(meta).empty(); }, py::arg("meta"),
      text_signature("_meta_is_empty(meta)"));

  m.def(
      "_meta_equal",
      [](py::object a, py::object b) {
        return meta_records_equal(read_meta_object(a), read_meta_object(b));
      },
      py::arg("a"), py::arg("b"), text_signature("_meta_equal(a, b)"));

  m.def(
      "_convert_args",
      [](py::object text, py::object optional_text, py::object flag, py::object count,
         py::object optional_count, py::object path, py::object texts) {
        const char* fn = "_convert_args";
        std::string t = arg_str(text, {fn, "text"});
        std::optional<std::string> ot = arg_optional_str(optional_text, {fn, "optional_text"});
        bool f = arg_bool(flag, {fn, "flag"});
        std::uint64_t c = arg_unsigned(count, {fn, "count"});
        std::optional<std::uint64_t> oc = arg_optional_unsigned(optional_count, {fn, "optional_count"});
        PathArg p = arg_path(path, {fn, "path"});
        std::vector<std::string> ts = arg_str_sequence(texts, {fn, "texts"});
        return py::make_tuple(t, ot ? py::object(build_str(*ot)) : py::none(), f, c,
                              oc ? py::object(py::int_(*oc)) : py::none(),
                              py::bytes(p.native), build_str_tuple(ts));
      },
      py::arg("text"), py::arg("optional_text"), py::arg("flag"), py::arg("count"),
      py::arg("optional_count"), py::arg("path"), py::arg("texts"),
      text_signature(
          "_convert_args(text, optional_text, flag, count, optional_count, path, texts)"));

  m.def(
      "_raise_os_error",
      [](py::object error_number, py::object filename) {
        throw_os_error(static_cast<int>(arg_int(error_number, {"_raise_os_error", "error_number"})),
                       filename);
      },
      py::arg("error_number"), py::arg("filename") = py::none(),
      text_signature("_raise_os_error(error_number, filename=None)"));

  m.def(
      "_raise_engine_error",
      [](py::object kind) {
        const std::string k = arg_str(kind, {"_raise_engine_error", "kind"});
        if (k == "io") throw tesra::IoError("failed to fill whole buffer");
        if (k == "errno") throw tesra::IoError::from_errno(EACCES);
        if (k == "fault") throw tesra::InternalFault("dictionary changed size during iteration");
        throw std::logic_error("unexpected engine state");
      },
      py::arg("kind"), text_signature("_raise_engine_error(kind)"));

  m.def(
      "_time_unit_id_registry",
      [](py::object count_obj, py::object disk_obj) {
        // Seconds to register `count` distinct ids ("unit-00000000", ...) in a
        // registry held in memory, or on disk from its first id.
        const std::uint64_t count = arg_unsigned(count_obj, {"_time_unit_id_registry", "count"});
        const bool disk = arg_bool(disk_obj, {"_time_unit_id_registry", "disk"});
        UnitIdRegistryOptions options;
        options.max_memory_entries = disk ? 0 : static_cast<std::size_t>(count) + 1;
        options.max_memory_bytes = disk ? 0 : std::numeric_limits<std::size_t>::max();
        py::gil_scoped_release nogil;
        UnitIdRegistry ids(options);
        char id[32];
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < count; ++i) {
          const int n = std::snprintf(id, sizeof id, "unit-%08llu", static_cast<unsigned long long>(i));
          ids.register_id(std::string_view(id, static_cast<std::size_t>(n)), 2);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      py::arg("count"), py::arg("disk"), text_signature("_time_unit_id_registry(count, disk)"));

  m.def(
      "_locale_tag_forms",
      [](py::object tag_obj, py::object other_obj) {
        // The engine's language tag of `tag`, whether it names the same
        // locale as `other` and extends it, and how well it answers it: the
        // host's rules checked beside.
        const std::string tag = arg_str(tag_obj, {"_locale_tag_forms", "tag"});
        const std::string other = arg_str(other_obj, {"_locale_tag_forms", "other"});
        return py::make_tuple(bcp47_locale_tag(tag), same_locale_tag(tag, other), locale_tag_extends(tag, other),
                              locale_match_rank(tag, other));
      },
      py::arg("tag"), py::arg("other"), text_signature("_locale_tag_forms(tag, other)"));

  auto queue = py::class_<UnitQueue>(m, "_UnitQueue", text_signature("_UnitQueue()"));
  queue
      .def(py::init<>(), text_signature("__init__($self)"))
      .def(
          "push",
          [](UnitQueue& self, py::object unit_id, py::object data) {
            auto hold = self.borrow.exclusive();
            std::string id = arg_str(unit_id, {"push", "unit_id"});
            UnitRecord record = read_unit_data_object(data);
            self.pending.emplace_back(std::move(id), std::move(record));
          },
          py::arg("unit_id"), py::arg("data"), text_signature("push($self, unit_id, data)"))
      .def(
          "read_batch",
          [](UnitQueue& self) {
            auto hold = self.borrow.exclusive();
            return build_unit_batch(self.pending);
          },
          text_signature("read_batch($self)"))
      .def(
          "hold",
          [](UnitQueue& self, py::object fd) {
            // Keeps the queue busy, without the interpreter lock, until one
            // byte arrives on `fd`.
            auto hold = self.borrow.exclusive();
            const int descriptor = static_cast<int>(arg_int(fd, {"hold", "fd"}));
            py::gil_scoped_release nogil;
            char byte;
            ssize_t n;
            do {
              n = ::read(descriptor, &byte, 1);
            } while (n < 0 && errno == EINTR);
          },
          py::arg("fd"), text_signature("hold($self, fd)"))
      .def_property_readonly("pending", [](UnitQueue& self) {
        auto hold = self.borrow.shared();
        return self.pending.size();
      });
}

}  // namespace tesra::bindings
