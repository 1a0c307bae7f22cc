#include "tesra/safe_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "tesra/fd_io.hpp"
#include "tesra/io_error.hpp"

namespace tesra {

namespace {

constexpr const char* kNulInName = "file name contained an unexpected NUL byte";
constexpr const char* kNotRegular = "not a regular file";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t kRandomChars = 8;
// "." + name + "." + up to 10 pid digits + "-" + random part + ".tmp": the
// name is cut so that the temporary fits the file system's name limit
// whatever the pid, and every writer cuts a given name the same way.
constexpr long kTemporaryOverhead = 1 + 1 + 10 + 1 + kRandomChars + 4;
constexpr long kDefaultNameMax = 255;
constexpr int kCreateAttempts = 100;

std::atomic<SyncCall> g_sync{&::fsync};

int sync_file(int fd) { return g_sync.load(std::memory_order_relaxed)(fd); }

void check_name(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw IoError(kNulInName);
}

int retry_open(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_keeping_errno(int fd) noexcept {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// The process's file-creation mask, read without changing it: setting it to
// read it would race with other threads creating files.
mode_t current_umask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  return 077;  // unknown: stay private
}

// Like the host's makedirs with exist_ok: every missing directory of `path`
// is created; an existing non-directory in the way is EEXIST.
void make_directories(const std::string& path) {
  if (path.empty()) return;
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int error = errno;
  if (error == ENOENT) {
    const auto slash = path.find_last_not_of('/') == std::string::npos
                           ? std::string::npos
                           : path.rfind('/', path.find_last_not_of('/'));
    if (slash != std::string::npos && slash > 0) make_directories(path.substr(0, slash));
    if (::mkdir(path.c_str(), 0777) == 0) return;
    error = errno;
  }
  struct stat st;
  if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw IoError::from_errno(error, path);
}

// What may be replaced: nothing (0), or a regular file (its permission bits
// in `mode`). Anything else is refused. `name` is looked up in the directory
// and followed when it is a symbolic link.
bool existing_regular(int directory_fd, const std::string& name, const std::string& target, mode_t& mode) {
  struct stat st;
  if (::fstatat(directory_fd, name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return false;
    throw IoError::from_errno(errno, target);
  }
  if (S_ISREG(st.st_mode)) {
    mode = st.st_mode & 0777;
    return true;
  }
  if (S_ISDIR(st.st_mode)) throw IoError::from_errno(EISDIR, target);
  throw IoError(kNotRegular, EINVAL, target);
}

// "." + name + ".", the name cut on a UTF-8 character boundary so that the
// temporary's name fits `name_max` bytes.
std::string temporary_prefix(const std::string& name, long name_max) {
  const long budget = name_max - kTemporaryOverhead;
  std::size_t cut = name.size();
  if (budget < 0) {
    cut = 0;
  } else if (cut > static_cast<std::size_t>(budget)) {
    cut = static_cast<std::size_t>(budget);
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  }
  return "." + name.substr(0, cut) + ".";
}

std::string random_part() {
  unsigned char bytes[kRandomChars];
  fill_os_random(bytes, sizeof bytes);
  std::string out(kRandomChars, 'x');
  for (std::size_t i = 0; i < kRandomChars; ++i) out[i] = kRandomAlphabet[bytes[i] % kRandomAlphabet.size()];
  return out;
}

// The pid of a temporary named by the pattern after `prefix`, or 0 when the
// name is not one of ours.
pid_t temporary_owner(std::string_view entry, std::string_view prefix) {
  if (entry.size() <= prefix.size() + kSuffix.size() || entry.substr(0, prefix.size()) != prefix ||
      entry.substr(entry.size() - kSuffix.size()) != kSuffix) {
    return 0;
  }
  const std::string_view middle = entry.substr(prefix.size(), entry.size() - prefix.size() - kSuffix.size());
  const std::size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10 || middle.size() - dash - 1 != kRandomChars) {
    return 0;
  }
  long long pid = 0;
  for (std::size_t i = 0; i < dash; ++i) {
    if (middle[i] < '0' || middle[i] > '9') return 0;
    pid = pid * 10 + (middle[i] - '0');
  }
  for (const char c : middle.substr(dash + 1)) {
    if (kRandomAlphabet.find(c) == std::string_view::npos) return 0;
  }
  if (pid <= 0 || pid > 0x7fffffff) return 0;
  return static_cast<pid_t>(pid);
}

// Removes the temporaries of `prefix` that killed writers left: the writer's
// pid is gone, the file is ours and regular, and no one holds its lock (a
// live writer of another pid namespace still does). Errors only skip.
void remove_stale_temporaries(int directory_fd, const std::string& prefix) {
  const int listing = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* directory = ::fdopendir(listing);
  if (directory == nullptr) {
    ::close(listing);
    return;
  }
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(directory)) {
    const pid_t owner = temporary_owner(entry->d_name, prefix);
    if (owner == 0 || owner == self) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    const int fd = ::openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened;
    struct stat named;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(directory_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      ::unlinkat(directory_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(directory);
}

}  // namespace

int open_input_file(const std::string& path) {
  check_name(path);
  const int fd = retry_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw IoError::from_errno(error, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw IoError(kNotRegular, EINVAL, path);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    throw IoError::from_errno(error, path);
  }
  return fd;
}

SafeOutputFile::SafeOutputFile(std::string target, bool durable) : target_(std::move(target)), durable_(durable) {
  check_name(target_);
  const auto slash = target_.rfind('/');
  std::string directory = slash == std::string::npos ? "." : target_.substr(0, slash);
  if (slash == 0) directory = "/";
  name_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (name_.empty()) throw IoError::from_errno(EISDIR, target_);
  make_directories(directory);
  // The directory is held open: the rename and the removals happen in it
  // even if the working directory changes meanwhile.
  directory_fd_ = retry_open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd_ < 0) throw IoError::from_errno(errno, directory);
  try {
    mode_t unused;
    existing_regular(directory_fd_, name_, target_, unused);
    long name_max = ::fpathconf(directory_fd_, _PC_NAME_MAX);
    if (name_max <= 0) name_max = kDefaultNameMax;
    const std::string prefix = temporary_prefix(name_, name_max);
    remove_stale_temporaries(directory_fd_, prefix);
    const std::string own = prefix + std::to_string(::getpid()) + "-";
    for (int attempt = 0; fd_ < 0; ++attempt) {
      std::string candidate = own + random_part() + std::string(kSuffix);
      int fd;
      do {
        fd = ::openat(directory_fd_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        if (errno == EEXIST && attempt + 1 < kCreateAttempts) continue;
        throw IoError::from_errno(errno, target_);
      }
      // Held until the temporary is renamed or removed: a cleaner never
      // takes a live writer's temporary, whatever pid it sees.
      ::flock(fd, LOCK_EX | LOCK_NB);
      fd_ = fd;
      temporary_ = std::move(candidate);
    }
  } catch (...) {
    release();
    throw;
  }
}

SafeOutputFile::~SafeOutputFile() { discard(); }

SafeOutputFile::SafeOutputFile(SafeOutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      directory_fd_(std::exchange(other.directory_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      durable_(other.durable_) {}

SafeOutputFile& SafeOutputFile::operator=(SafeOutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    name_ = std::move(other.name_);
    temporary_ = std::exchange(other.temporary_, std::string());
    directory_fd_ = std::exchange(other.directory_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    durable_ = other.durable_;
  }
  return *this;
}

void SafeOutputFile::release() noexcept {
  if (fd_ >= 0) {
    // Removed before the descriptor (and with it the lock) goes.
    if (!temporary_.empty()) ::unlinkat(directory_fd_, temporary_.c_str(), 0);
    ::close(fd_);
  }
  fd_ = -1;
  temporary_.clear();
  if (directory_fd_ >= 0) ::close(directory_fd_);
  directory_fd_ = -1;
}

SyncCall set_sync_call(SyncCall sync) noexcept { return g_sync.exchange(sync ? sync : &::fsync); }

void SafeOutputFile::discard() noexcept { release(); }

void SafeOutputFile::commit() {
  if (fd_ < 0) throw IoError("output file is closed");
  try {
    mode_t mode = 0;
    if (!existing_regular(directory_fd_, name_, target_, mode)) mode = 0666 & ~current_umask();
    if (::fchmod(fd_, mode) != 0) throw IoError::from_errno(errno, target_);
    if (durable_ && sync_file(fd_) != 0) throw IoError::from_errno(errno, target_);
    // Closed before the rename: a file system that reports write errors only
    // at close must not have replaced the target first.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
      const int error = errno;
      ::unlinkat(directory_fd_, temporary_.c_str(), 0);
      throw IoError::from_errno(error, target_);
    }
    if (::renameat(directory_fd_, temporary_.c_str(), directory_fd_, name_.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(directory_fd_, temporary_.c_str(), 0);
      throw IoError::from_errno(error, target_);
    }
  } catch (...) {
    release();
    throw;
  }
  temporary_.clear();  // it is the target now
  const int directory = std::exchange(directory_fd_, -1);
  const int synced = durable_ ? sync_file(directory) : 0;
  const int error = errno;
  ::close(directory);
  // Some file systems cannot sync a directory (EINVAL): nothing more to do.
  if (synced != 0 && error != EINVAL) throw IoError::from_errno(error, target_);
}

}  // namespace tesra
