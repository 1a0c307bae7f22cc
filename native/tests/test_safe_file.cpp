// The core's safe output and input opening against hostile paths.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tesra/fd_io.hpp"
#include "tesra/io_error.hpp"
#include "tesra/safe_file.hpp"

namespace tesra {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/tesra-safe-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(path.c_str());
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void write_safely(const std::string& target, const std::string& bytes) {
  SafeOutputFile out(target);
  write_all(out.fd(), bytes.data(), bytes.size());
  out.commit();
}

// Expected outcome of a write to "out" in a fresh directory.
struct Hostile {
  const char* name;
  std::function<void(const TempDir&)> make;
  int error;  // 0: written
};

class HostileTarget : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileTarget, BehavesAsTheHostAtomicOutput) {
  TempDir dir;
  GetParam().make(dir);
  const std::string target = dir / "out";
  if (GetParam().error == 0) {
    write_safely(target, "new");
    struct stat st;
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(target), "new");
  } else {
    try {
      SafeOutputFile out(target);
      FAIL() << "not refused";
    } catch (const IoError& e) {
      EXPECT_EQ(e.error_number(), GetParam().error);
      EXPECT_EQ(e.path(), target);
    }
  }
  if (::access((dir / "victim").c_str(), F_OK) == 0) {
    EXPECT_EQ(read_file(dir / "victim"), "precious");
  }
  EXPECT_NE(::access((dir / "nowhere").c_str(), F_OK), 0);
  for (const std::string& name : dir.entries()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileTarget,
    ::testing::Values(
        Hostile{"nothing", [](const TempDir&) {}, 0},
        Hostile{"regular", [](const TempDir& d) { write_file(d / "out", "old"); }, 0},
        Hostile{"symlink_to_victim",
                [](const TempDir& d) {
                  write_file(d / "victim", "precious");
                  ASSERT_EQ(::symlink((d / "victim").c_str(), (d / "out").c_str()), 0);
                },
                0},
        Hostile{"dangling_symlink",
                [](const TempDir& d) { ASSERT_EQ(::symlink((d / "nowhere").c_str(), (d / "out").c_str()), 0); }, 0},
        Hostile{"fifo", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "out").c_str(), 0600), 0); }, EINVAL},
        Hostile{"directory", [](const TempDir& d) { ASSERT_EQ(::mkdir((d / "out").c_str(), 0700), 0); }, EISDIR},
        Hostile{"symlink_to_directory",
                [](const TempDir& d) {
                  ASSERT_EQ(::mkdir((d / "sub").c_str(), 0700), 0);
                  ASSERT_EQ(::symlink((d / "sub").c_str(), (d / "out").c_str()), 0);
                },
                EISDIR}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

TEST(SafeOutput, KeepsTheModeOfWhatItReplacesAndMakesParents) {
  TempDir dir;
  write_file(dir / "out", "old");
  ::chmod((dir / "out").c_str(), 0640);
  write_safely(dir / "out", "new");
  struct stat st;
  ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  write_safely(dir / "a/b/c/out", "deep");
  EXPECT_EQ(read_file(dir / "a/b/c/out"), "deep");
  EXPECT_THROW(SafeOutputFile(dir / "a/b/c/out/x"), IoError);  // a file in the way
  EXPECT_THROW(SafeOutputFile("/dev/null"), IoError);
  EXPECT_THROW(SafeOutputFile(dir / ""), IoError);
  EXPECT_THROW(SafeOutputFile(std::string("a\0b", 3)), IoError);
}

// What the safe output asked to put on disk, in order: the temporary's data
// (before the rename: the target still old) and the directory (after it).
struct SyncSeen {
  bool directory;
  std::string target;  // the target's content when the sync was asked for
  std::string data;    // the synced file's content; empty for a directory
  bool operator==(const SyncSeen& o) const {
    return directory == o.directory && target == o.target && data == o.data;
  }
};

void PrintTo(const SyncSeen& s, std::ostream* os) {
  *os << (s.directory ? "{directory" : "{data \"" + s.data + "\"") << ", target \"" << s.target << "\"}";
}

std::vector<SyncSeen> g_syncs;
std::string g_sync_target;

int recording_sync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  SyncSeen seen{S_ISDIR(st.st_mode), read_file(g_sync_target), {}};
  if (!seen.directory) {
    seen.data.resize(static_cast<std::size_t>(st.st_size));
    pread_all(fd, seen.data.data(), seen.data.size(), 0);
  }
  g_syncs.push_back(std::move(seen));
  return ::fsync(fd);
}

class SyncOrder : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    g_syncs.clear();
    previous_ = set_sync_call(&recording_sync);
  }
  void TearDown() override { set_sync_call(previous_); }
  SyncCall previous_ = nullptr;
};

TEST_P(SyncOrder, DataBeforeTheRenameAndTheDirectoryAfterIt) {
  const bool durable = GetParam();
  TempDir dir;
  g_sync_target = dir / "out";
  write_file(g_sync_target, "old");
  SafeOutputFile out(g_sync_target, durable);
  write_all(out.fd(), "new", 3);
  out.commit();
  EXPECT_EQ(read_file(g_sync_target), "new");
  const std::vector<SyncSeen> expected{{false, "old", "new"}, {true, "new", ""}};
  EXPECT_EQ(g_syncs, durable ? expected : std::vector<SyncSeen>{});
}

INSTANTIATE_TEST_SUITE_P(Durability, SyncOrder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Durable" : "ThrowAway"; });

TEST(SafeOutput, AnUncommittedOutputLeavesTheTargetAsItWas) {
  TempDir dir;
  write_file(dir / "out", "old");
  {
    SafeOutputFile out(dir / "out");
    write_all(out.fd(), "partial", 7);
    EXPECT_EQ(dir.entries().size(), 2u);
  }
  EXPECT_EQ(read_file(dir / "out"), "old");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
  SafeOutputFile moved = SafeOutputFile(dir / "out");
  SafeOutputFile other(std::move(moved));
  other.discard();
  other.discard();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
}

TEST(SafeOutput, TemporaryNamesFitTheNameLimit) {
  TempDir dir;
  std::string name;
  for (int i = 0; i < 127; ++i) name += "\xC3\xA9";  // 254 bytes
  SafeOutputFile out(dir / name);
  const auto entries = dir.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_LE(entries[0].size(), 255u);
  out.commit();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
}

TEST(SafeOutput, StaleTemporariesOfDeadWritersAreRemoved) {
  TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ::waitpid(child, nullptr, 0);  // a pid that is gone
  const std::string dead = ".out." + std::to_string(child) + "-abcdefgh.tmp";
  const std::string busy = ".out." + std::to_string(child) + "-busybusy.tmp";
  const std::string live = ".out." + std::to_string(::getppid()) + "-abcdefgh.tmp";
  const std::string foreign = ".out." + std::to_string(child) + "-abc.tmp";  // not our pattern
  for (const auto& n : {dead, busy, live, foreign}) write_file(dir / n, "");
  const int held = ::open((dir / busy).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // a live writer of another pid namespace
  write_safely(dir / "out", "x");
  ::close(held);
  std::vector<std::string> expected{foreign, busy, live, "out"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
}

TEST(InputFile, OnlyRegularFilesAreOpened) {
  TempDir dir;
  write_file(dir / "in", "data");
  const int fd = open_input_file(dir / "in");
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir / "fifo", dir.path, std::string("/dev/null")}) {
    try {
      open_input_file(path);
      ADD_FAILURE() << path;
    } catch (const IoError& e) {
      EXPECT_EQ(e.error_number(), EINVAL);
      EXPECT_STREQ(e.what(), "not a regular file");
      EXPECT_EQ(e.path(), path);
    }
  }
  try {
    open_input_file(dir / "missing");
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.path(), dir / "missing");
  }
}

}  // namespace
}  // namespace tesra
