// Files the engine opens by name: inputs, which must be regular files, and
// outputs, which appear whole or not at all. Every reader and writer of the
// core goes through here.
//
//   int fd = open_input_file(path);              // throws IoError naming path
//
//   SafeOutputFile out(target);                  // private temporary beside target
//   write_all(out.fd(), bytes, n);
//   out.commit();                                 // fsync, rename over target
//   // leaving scope without commit() removes the temporary
//
// An output goes to "." + target name + "." + writer pid + "-" + 8 random
// characters + ".tmp" in the target's directory, created 0600 and locked
// (flock) while it is written. Creating one first removes the leftovers a
// killed writer left for the same target: files of that exact pattern whose
// pid is no longer alive and whose lock is free. The host's atomic output
// names and cleans its temporaries the same way.
#pragma once

#include <string>

namespace tesra {

// Opens `path` read-only. Only a regular file is accepted: the open never
// waits (a FIFO without a writer would block it), and the type is checked on
// the descriptor that was opened. Throws IoError naming `path`: the system's
// error, or EINVAL "not a regular file"; a path holding a NUL byte is the
// error "file name contained an unexpected NUL byte".
int open_input_file(const std::string& path);

// The call that puts a file's data (or a directory's entries) on disk:
// fsync unless a test put a recorder in its place. Set only while no output
// is committing; read once per sync, never per write.
using SyncCall = int (*)(int fd);
// Installs `sync` (nullptr: fsync again) and returns the call it replaces.
SyncCall set_sync_call(SyncCall sync) noexcept;

class SafeOutputFile {
 public:
  // Checks the target and prepares its temporary:
  // - a directory at the path (or a path ending in "/") is EISDIR, any other
  //   file that is not regular (FIFO, device, socket) is EINVAL "not a
  //   regular file"; neither is ever opened. A symbolic link is judged by
  //   what it points to and is itself replaced at commit, never written
  //   through.
  // - missing parent directories are created (0777 before the umask).
  // Throws IoError naming `target`. `durable` false skips both fsyncs (for
  // throw-away files).
  explicit SafeOutputFile(std::string target, bool durable = true);
  ~SafeOutputFile();  // discard() unless committed
  SafeOutputFile(SafeOutputFile&& other) noexcept;
  SafeOutputFile& operator=(SafeOutputFile&& other) noexcept;
  SafeOutputFile(const SafeOutputFile&) = delete;
  SafeOutputFile& operator=(const SafeOutputFile&) = delete;

  // The temporary's descriptor (read-write: a writer may read back what it
  // wrote), -1 once committed or discarded.
  int fd() const noexcept { return fd_; }
  const std::string& target() const noexcept { return target_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  // Gives the temporary the target's permission bits (a new target: 0666
  // before the umask), fsyncs and closes it, renames it over the target and
  // fsyncs the directory. On failure the temporary is removed, the target is
  // as it was, and IoError naming the target is thrown.
  void commit();
  // Closes and removes the temporary; the target is untouched. Idempotent.
  void discard() noexcept;

 private:
  void release() noexcept;
  std::string target_;
  std::string name_;       // the target's last component
  std::string temporary_;  // the temporary's name inside the directory
  int directory_fd_ = -1;
  int fd_ = -1;
  bool durable_ = true;
};

}  // namespace tesra
