// How engine failures reach the host.
//
// Operating-system failures become the OSError family, chosen by errno:
//   ENOENT FileNotFoundError; EPERM, EACCES PermissionError;
//   ECONNREFUSED/ECONNRESET/ECONNABORTED Connection*Error; EPIPE BrokenPipeError;
//   EEXIST FileExistsError; EAGAIN BlockingIOError; ENOTDIR NotADirectoryError;
//   EISDIR IsADirectoryError; ETIMEDOUT TimeoutError; EINTR InterruptedError;
//   ENOMEM MemoryError; anything else OSError.
// The exception gets three arguments: errno, "<os text> (os error N)" and the
// file name (None unless given). MemoryError gets the message alone.
//
//   tesra::bindings::throw_os_error(errno, path.original);   // TesraReader open
//   tesra::bindings::throw_io_error(error);                   // filename None
//
// A tesra::IoError that escapes a bound function unhandled is translated the
// same way, its path (if any) as the file name; one without errno becomes
// OSError(message).
// tesra::InternalFault becomes RuntimeError(message), tesra::MessageError
// ValueError(message). Any other C++
// exception is turned into a host exception by pybind11's own guard around
// every call (std::bad_alloc MemoryError, others RuntimeError), so no C++
// exception can end the process. install_error_translators() must run first
// in the module's execution step.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "tesra/io_error.hpp"

namespace tesra::bindings {

namespace py = pybind11;

// The host exception class for an error number (borrowed; never null).
PyObject* os_error_class(int error_number) noexcept;

// Builds the exception of the table above and throws it as
// py::error_already_set.
[[noreturn]] void throw_os_error(int error_number, py::handle filename = py::none());

// IoError with an errno: as throw_os_error, the file name being `filename`
// or else the error's own path; without an errno: OSError(message).
[[noreturn]] void throw_io_error(const tesra::IoError& error, py::handle filename = py::none());

// Sets the host error indicator from an IoError (for translators).
void set_io_error(const tesra::IoError& error, py::handle filename = py::none());

// Raises `kind` with `message` as its text, every byte kept (a NUL included;
// invalid UTF-8 replaced), and throws py::error_already_set.
[[noreturn]] void raise_message(PyObject* kind, std::string_view message);

// A file's name as the host's messages show it, for an engine message that
// names a file other than the one the host names the error with. Needs the
// interpreter lock.
std::string shown_file_name(std::string_view path);

void install_error_translators();

}  // namespace tesra::bindings
