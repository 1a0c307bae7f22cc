// Strict conversion of host arguments. Bound functions take py::object for
// every parameter (so pybind11 reports only missing, repeated and unknown
// arguments) and convert by hand with these helpers, which never coerce:
//   - str: a str or str subclass; bytes and path objects are refused
//   - bool: exactly True or False; None and integers are refused
//   - integers: any object with __index__ (no float, no str); a negative
//     value for an unsigned parameter is an OverflowError
//   - path: str, bytes or os.PathLike; a NUL byte raises
//     OSError "file name contained an unexpected NUL byte"
// Every error names the function and the parameter, e.g.
//   TypeError: TesraReader() argument 'path' must be str, bytes or os.PathLike, not int
//
//   const tesra::bindings::Arg kPath{"TesraReader", "path"};
//   tesra::bindings::PathArg path = tesra::bindings::arg_path(path_obj, kPath);
//   std::optional<std::uint64_t> n = arg_optional_unsigned(batch_size, {"read_batch", "batch_size"});
//
// Convert all arguments before any file work, in signature order, so the
// first bad argument decides the error and no file is touched on failure.
// Must be called with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tesra/stop_check.hpp"

namespace tesra::bindings {

namespace py = pybind11;

struct Arg {
  const char* function;   // as shown in messages, without "()"
  const char* parameter;
};

// A path argument: its file-system bytes for the core, and the object the
// caller passed, to report as an exception's filename.
struct PathArg {
  std::string native;
  py::object original;
};

std::string arg_str(py::handle value, Arg arg);
std::optional<std::string> arg_optional_str(py::handle value, Arg arg);
bool arg_bool(py::handle value, Arg arg);
std::int64_t arg_int(py::handle value, Arg arg);
std::uint64_t arg_unsigned(py::handle value, Arg arg);
std::optional<std::uint64_t> arg_optional_unsigned(py::handle value, Arg arg);
PathArg arg_path(py::handle value, Arg arg);
// A tuple or list whose entries are all str (e.g. target_locales).
std::vector<std::string> arg_str_sequence(py::handle value, Arg arg);
// A callable or None: the engine's check between batches of long work,
// called with the interpreter lock taken; what the callable raises stops the
// work and reaches the caller. `value` must outlive the work (the caller's
// argument does).
StopCheck arg_stop_check(py::handle value, Arg arg);

// The qualified name of a value's type, as messages show it.
std::string type_name_of(py::handle value);

}  // namespace tesra::bindings
