// Whole-buffer transfers on file descriptors: each call retries short
// transfers and interrupted calls until every byte has moved, and throws
// IoError (with the errno when the system gives one) otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tesra {

// Writes all `size` bytes at the descriptor's current position.
void write_all(int fd, const void* data, std::size_t size);
// Writes all `size` bytes at `offset`; the descriptor's position is unchanged.
void pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset);
// Reads exactly `size` bytes at `offset`; reaching the end first throws.
void pread_all(int fd, void* buffer, std::size_t size, std::uint64_t offset);
// Fills `size` bytes from the OS random source (retrying interrupted calls).
void fill_os_random(void* buffer, std::size_t size);
// A new file without a name in $TMPDIR (else /tmp), gone once closed: its
// descriptor. Where the file system has no unnamed files, a private name
// is made and unlinked at once. IoError "<owner> could not create its
// temporary file in <dir>: <reason>" otherwise.
int create_anonymous_file(std::string_view owner);

}  // namespace tesra
