// The capture's outputs written to what their names are, for each kind of output (--log,
// --wav, --s3m, --video, and a file in the --raw, --png and --text folders): device nodes of the
// test's own (char 1,3 behaves as /dev/null, 1,7 as /dev/full), FIFOs with a reader, symlinks,
// folders, a full file system, a file-size limit, /dev/stdout on a file, another user's file in
// a sticky folder, a scratch folder that is not there, the output's folder moved away during
// the run, and several captures to one path at once. Each case checks
// what the name is afterwards, what the target got against a plain run's file, the exit code,
// the one line on stderr, and that no temporary file is left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "tests/support/capture_process.hpp"

namespace retrace {
namespace {

using namespace retrace::testing;

struct Kind {
  const char* name;
  const char* option;
  bool folder;        // the option names a folder, and the cases aim at one file in it
  const char* entry;  // that file, or the option's own file
  std::vector<std::string> extra;
};

const Kind Kinds[] = {
    {"log", "--log", false, "out.jsonl", {}},
    {"wav", "--wav", false, "out.wav", {}},
    {"video", "--video", false, "out.mp4", {"--size", "64x48", "--hold-text", "0.1"}},
    {"raw", "--raw", true, "000002.raw", {"--select", "1-3"}},
    {"png", "--png", true, "000002.png", {"--select", "1-3"}},
    {"text", "--text", true, "000001.txt", {}},
    {"s3m", "--s3m", false, "out.s3m", {}},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

bool HaveFfmpeg() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access((fs::path(dir.empty() ? "." : dir) / "ffmpeg").c_str(), X_OK) == 0) return true;
  return false;
}

// One second of the show at a fixed time of day: short, and the same every time.
std::vector<std::string> Arguments(const Kind& kind, const std::string& value) {
  std::vector<std::string> a = {"--time", "12:00:00.00", "--seconds", "1", kind.option, value};
  a.insert(a.end(), kind.extra.begin(), kind.extra.end());
  return a;
}

// A run with the output in a folder of its own: the option's value and where its file is.
struct Place {
  std::string value;
  fs::path entry;
};

Place PlaceIn(const Scratch& s, const Kind& kind) {
  if (!kind.folder) return {(s / kind.entry).string(), s / kind.entry};
  fs::create_directories(s / "out");
  return {(s / "out").string(), s / "out" / kind.entry};
}

// The bytes a plain run writes to the kind's file.
const std::string& Reference(const Kind& kind) {
  static std::map<std::string, std::string> made;
  auto it = made.find(kind.name);
  if (it != made.end()) return it->second;
  Scratch s;
  const Place p = PlaceIn(s, kind);
  const Result r = RunCapture(Arguments(kind, p.value), s.path());
  EXPECT_EQ(r.end.code, 0) << r.err;
  std::string bytes = ReadAll(p.entry);
  EXPECT_FALSE(bytes.empty()) << kind.name << ": the plain run wrote nothing to " << p.entry;
  return made[kind.name] = bytes;
}

// Runs the capture for a case; TMPDIR points into the scratch folder so that scratch files
// of the capture's own would show there too.
Result RunCase(const Scratch& s, const Kind& kind, const Place& p) {
  fs::create_directories(s / "tmp");
  Launch l;
  l.argv = {CaptureTool};
  const auto a = Arguments(kind, p.value);
  l.argv.insert(l.argv.end(), a.begin(), a.end());
  l.out = Stream::ToFile(s / "tool.out");
  l.err = Stream::ToFile(s / "tool.err");
  l.environment = {"TMPDIR=" + (s / "tmp").string()};
  Result r;
  r.end = Finish(Start(l));
  r.out = ReadAll(s / "tool.out");
  r.err = ReadAll(s / "tool.err");
  fs::remove(s / "tool.out");
  fs::remove(s / "tool.err");
  return r;
}

std::string Describe(const Result& r) {
  return "exit " + std::to_string(r.end.code) + " signal " + std::to_string(r.end.signal) + ", stderr: " + r.err;
}

void ExpectCharDevice(const fs::path& path, unsigned major, unsigned minor) {
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " is gone";
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << path << " is no longer a character device";
  EXPECT_EQ(::major(st.st_rdev), major);
  EXPECT_EQ(::minor(st.st_rdev), minor);
}

void ExpectNoLeftovers(const Scratch& s) {
  EXPECT_EQ(Leftovers(s), std::vector<std::string>{});
  if (fs::exists(s / "tmp")) {
    EXPECT_TRUE(fs::is_empty(s / "tmp")) << "scratch files left in TMPDIR";
  }
}

// Reads a FIFO to its end on a thread of its own. A reader still waiting when the writer has
// ended (it never opened the FIFO, or put a file in its place) is let go by a writer that
// writes nothing, opened through a handle on the FIFO itself.
class FifoReader {
 public:
  explicit FifoReader(fs::path fifo)
      : fifo_(std::move(fifo)), handle_(open(fifo_.c_str(), O_PATH | O_CLOEXEC)), thread_([this] {
          const int fd = open(fifo_.c_str(), O_RDONLY);
          if (fd < 0) return;
          char buffer[1 << 16];
          for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) data_.append(buffer, static_cast<size_t>(n));
          close(fd);
        }) {}
  // After the writer has ended.
  std::string Take() {
    const std::string same = "/proc/self/fd/" + std::to_string(handle_);
    const int fd = open(same.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    thread_.join();
    close(handle_);
    return data_;
  }
  ~FifoReader() {
    if (thread_.joinable()) Take();
  }

 private:
  fs::path fifo_;
  int handle_;
  std::string data_;
  std::thread thread_;
};

class Outputs : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().name) == "video" && !HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

// ---------------------------------------------------------------------- device nodes

TEST_P(Outputs, DeviceNodesStayNodesNullTakesAllFullGivesExitTwo) {
  const Kind& kind = GetParam();
  struct Case {
    const char* name;
    unsigned minor;
    bool throughLink;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"null node (1,3)", 3, false, 0, ""},
      {"full node (1,7)", 7, false, 2, "No space left on device"},
      {"symlink to a null node", 3, true, 0, ""},
      {"symlink to a full node", 7, true, 2, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
    Scratch s;
    const Place p = PlaceIn(s, kind);
    const fs::path node = c.throughLink ? s / "node" : p.entry;
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, c.minor)) != 0)
      GTEST_SKIP() << "cannot make a device node here (" << std::strerror(errno)
                   << "): the device cases need root (CAP_MKNOD)";
    if (c.throughLink) fs::create_symlink(node, p.entry);
    const Result r = RunCase(s, kind, p);
    EXPECT_EQ(r.end.code, c.code) << Describe(r);
    if (c.code == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(LineCount(r.err), 1u) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    ExpectCharDevice(node, 1, c.minor);
    if (c.throughLink) {
      EXPECT_TRUE(fs::is_symlink(p.entry));
    }
    ExpectNoLeftovers(s);
  }
}

// ------------------------------------------------------------- FIFOs, links, folders, files

TEST_P(Outputs, FifosLinksFoldersAndFilesGetWhatTheirNamesAre) {
  const Kind& kind = GetParam();
  const std::string& reference = Reference(kind);
  ASSERT_FALSE(reference.empty());
  enum class Expect { Data, Failure };
  struct Case {
    const char* name;
    // Makes the case around the output's file (`entry`); returns where the data should land.
    std::function<fs::path(const Scratch&, const fs::path& entry)> make;
    Expect expect;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"new file", [](const Scratch&, const fs::path& e) { return e; }, Expect::Data, ""},
      {"existing file, mode 640",
       [](const Scratch&, const fs::path& e) {
         WriteAll(e, "older content");
         fs::permissions(e, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         return e;
       },
       Expect::Data, ""},
      {"symlink to an existing file",
       [](const Scratch& s, const fs::path& e) {
         WriteAll(s / "target", "older content");
         fs::create_symlink(s / "target", e);
         return s / "target";
       },
       Expect::Data, ""},
      {"relative symlink to a new file in another folder",
       [](const Scratch& s, const fs::path& e) {
         fs::create_directories(s / "elsewhere");
         fs::create_symlink(fs::relative(s / "elsewhere" / "new", e.parent_path()), e);
         return s / "elsewhere" / "new";
       },
       Expect::Data, ""},
      {"chain of two symlinks",
       [](const Scratch& s, const fs::path& e) {
         fs::create_symlink(s / "second", e);
         fs::create_symlink(s / "last", s / "second");
         return s / "last";
       },
       Expect::Data, ""},
      {"symlinks in a loop",
       [](const Scratch& s, const fs::path& e) {
         fs::create_symlink(s / "loop", e);
         fs::create_symlink(e, s / "loop");
         return fs::path();
       },
       Expect::Failure, "Too many levels of symbolic links"},
      {"a folder",
       [](const Scratch&, const fs::path& e) {
         fs::create_directory(e);
         return fs::path();
       },
       Expect::Failure, "folder"},
      {"a symlink to a folder",
       [](const Scratch& s, const fs::path& e) {
         fs::create_directory(s / "folder");
         fs::create_symlink(s / "folder", e);
         return fs::path();
       },
       Expect::Failure, "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
    Scratch s;
    const Place p = PlaceIn(s, kind);
    const bool wasLink = [&] {
      const fs::path target = c.make(s, p.entry);
      const Result r = RunCase(s, kind, p);
      if (c.expect == Expect::Data) {
        EXPECT_EQ(r.end.code, 0) << Describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(ReadAll(target) == reference) << target << " does not hold a plain run's output";
      } else {
        EXPECT_EQ(r.end.code, 2) << Describe(r);
        EXPECT_EQ(LineCount(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The options' folder check refuses before the run: the credits never came.
        if (!kind.folder) {
          EXPECT_EQ(r.out, "") << "the run went on before refusing";
        }
      }
      return target != p.entry && !target.empty();
    }();
    if (wasLink) {
      EXPECT_TRUE(fs::is_symlink(p.entry)) << "the symlink was replaced";
    }
    if (std::string(c.name) == "existing file, mode 640") {
      EXPECT_EQ(fs::status(p.entry).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    ExpectNoLeftovers(s);
  }
}

// Starts a capture of the kind into `p` with TMPDIR in the scratch folder.
pid_t StartCase(const Scratch& s, const Kind& kind, const Place& p) {
  fs::create_directories(s / "tmp");
  Launch l;
  l.argv = {CaptureTool};
  const auto a = Arguments(kind, p.value);
  l.argv.insert(l.argv.end(), a.begin(), a.end());
  l.out = Stream::ToFile(s / "tool.out");
  l.err = Stream::ToFile(s / "tool.err");
  l.environment = {"TMPDIR=" + (s / "tmp").string()};
  return Start(l);
}

// The handshake for "a reader that leaves before the first write": the capture, waiting in its
// open of the FIFO, is traced; its open is let through with a reader's end opened here, and it
// is held as the open returns, before it can write. `whileHeld` runs then (the reader leaves);
// the capture goes on when it returns.
::testing::AssertionResult HoldAtOpen(pid_t pid, const fs::path& fifo, const std::function<void(int)>& whileHeld) {
#if defined(__x86_64__)
  if (!WaitUntilBlockedIn(pid, "257 ")) return ::testing::AssertionFailure() << "the capture never opened the FIFO";
  if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0)
    return ::testing::AssertionFailure() << "cannot trace the capture: " << std::strerror(errno);
  ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
  int status = 0;
  int reader = -1;
  std::string why = "the capture ended before its open returned";
  // From the interrupted wait, system call by system call: the open starts again; the reader's
  // end is opened at its entry, so it returns at once.
  for (int stops = 0; stops < 1000 && waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status); ++stops) {
    int deliver = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      user_regs_struct regs{};
      ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      const bool entry = static_cast<long>(regs.rax) == -ENOSYS;
      if (regs.orig_rax == SYS_openat && entry && reader < 0) {
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader < 0) {
          why = std::string("the reader's open: ") + std::strerror(errno);
          break;
        }
      } else if (regs.orig_rax == SYS_openat && !entry && reader >= 0 && static_cast<long>(regs.rax) >= 0) {
        std::error_code ec;
        const fs::path opened = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(regs.rax), ec);
        if (opened == fifo) {
          whileHeld(reader);
          ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
          return ::testing::AssertionSuccess();
        }
      }
    } else if (status >> 16 == 0) {
      deliver = WSTOPSIG(status);  // a signal for the capture: passed on
    }
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  if (reader >= 0) close(reader);
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return ::testing::AssertionFailure() << why;
#else
  (void)pid, (void)fifo, (void)whileHeld;
  return ::testing::AssertionFailure() << "the handshake traces x86-64 system calls only";
#endif
}

// Reads `count` bytes (fewer when the writer ends first) from a non-blocking descriptor.
std::string ReadSome(int fd, size_t count) {
  std::string data;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (data.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - data.size()));
    if (n > 0) data.append(buffer, static_cast<size_t>(n));
    else if (n == 0 && (p.revents & POLLHUP)) break;
  }
  return data;
}

TEST_P(Outputs, AFifoReaderGetsEverythingAndAReaderThatLeavesGivesExitTwo) {
  const Kind& kind = GetParam();
  const std::string& reference = Reference(kind);
  ASSERT_FALSE(reference.empty());
  {
    SCOPED_TRACE(std::string(kind.name) + ", FIFO with a reader");
    Scratch s;
    const Place p = PlaceIn(s, kind);
    ASSERT_EQ(mkfifo(p.entry.c_str(), 0600), 0);
    FifoReader reader(p.entry);
    const Result r = RunCase(s, kind, p);
    const std::string got = reader.Take();
    EXPECT_EQ(r.end.code, 0) << Describe(r);
    EXPECT_EQ(got.size(), reference.size());
    EXPECT_TRUE(got == reference) << "the reader did not get a plain run's output";
    EXPECT_EQ(fs::status(p.entry).type(), fs::file_type::fifo) << "the FIFO was replaced";
    ExpectNoLeftovers(s);
  }
  {
    // The capture has the FIFO open and has written nothing when the reader leaves: its first
    // write finds no reader.
    SCOPED_TRACE(std::string(kind.name) + ", FIFO whose reader leaves before the first write");
    Scratch s;
    const Place p = PlaceIn(s, kind);
    ASSERT_EQ(mkfifo(p.entry.c_str(), 0600), 0);
    const pid_t pid = StartCase(s, kind, p);
    const ::testing::AssertionResult held = HoldAtOpen(pid, p.entry, [](int reader) { close(reader); });
    EXPECT_TRUE(held);
    if (!held) kill(pid, SIGKILL);
    const Ending end = Finish(pid);
    const std::string err = ReadAll(s / "tool.err");
    if (held) {
      EXPECT_EQ(end.code, 2) << "signal " << end.signal << ": " << err;
      EXPECT_EQ(LineCount(err), 1u) << err;
      EXPECT_NE(err.find("Broken pipe"), std::string::npos) << err;
    }
    EXPECT_EQ(fs::status(p.entry).type(), fs::file_type::fifo);
    fs::remove(s / "tool.out");
    fs::remove(s / "tool.err");
    ExpectNoLeftovers(s);
  }
  {
    // A reader there first, with the FIFO's buffer made one page (4,096 bytes): it reads the
    // first 100 bytes and leaves. The capture can have put at most 4,196 bytes into the FIFO by
    // then; with more to write it finds no reader, with less it has finished.
    SCOPED_TRACE(std::string(kind.name) + ", FIFO whose reader reads 100 bytes and leaves");
    constexpr size_t Part = 100, Buffer = 4096;
    Scratch s;
    const Place p = PlaceIn(s, kind);
    ASSERT_EQ(mkfifo(p.entry.c_str(), 0600), 0);
    const int reader = open(p.entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, static_cast<int>(Buffer)), static_cast<int>(Buffer)) << std::strerror(errno);
    const pid_t pid = StartCase(s, kind, p);
    const std::string got = ReadSome(reader, Part);
    close(reader);
    const Ending end = Finish(pid);
    const std::string err = ReadAll(s / "tool.err");
    EXPECT_EQ(got, reference.substr(0, Part)) << "the reader's part is not the start of a plain run's output";
    if (reference.size() > Buffer + Part) {
      EXPECT_EQ(end.code, 2) << "signal " << end.signal << ": " << err;
      EXPECT_EQ(LineCount(err), 1u) << err;
      EXPECT_NE(err.find("Broken pipe"), std::string::npos) << err;
    } else {
      EXPECT_EQ(end.code, 0) << "signal " << end.signal << ": " << err;
    }
    EXPECT_EQ(fs::status(p.entry).type(), fs::file_type::fifo);
    fs::remove(s / "tool.out");
    fs::remove(s / "tool.err");
    ExpectNoLeftovers(s);
  }
}

TEST_P(Outputs, ALinkToStandardOutputAsDevStdoutIsWritesIntoThePipe) {
  const Kind& kind = GetParam();
  const std::string& reference = Reference(kind);
  ASSERT_FALSE(reference.empty());
  Scratch s;
  const Place p = PlaceIn(s, kind);
  // The capture's own standard output, as the system's /dev/stdout links to it.
  fs::create_symlink("/proc/self/fd/1", p.entry);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string got;
  std::thread reader([&] {
    char buffer[1 << 16];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  });
  fs::create_directories(s / "tmp");
  Launch l;
  l.argv = {CaptureTool};
  const auto a = Arguments(kind, p.value);
  l.argv.insert(l.argv.end(), a.begin(), a.end());
  l.out = Stream::ToDescriptor(ends[1]);
  l.err = Stream::ToFile(s / "tool.err");
  l.environment = {"TMPDIR=" + (s / "tmp").string()};
  const Ending end = Finish(Start(l));
  close(ends[1]);
  reader.join();
  close(ends[0]);
  const std::string err = ReadAll(s / "tool.err");
  fs::remove(s / "tool.err");
  EXPECT_EQ(end.code, 0) << "signal " << end.signal << ": " << err;
  EXPECT_EQ(err, "");
  // The pipe carries the console text too; the output is in it whole.
  EXPECT_NE(got.find(reference), std::string::npos) << "the pipe did not get the output (" << got.size() << " bytes)";
  EXPECT_TRUE(fs::is_symlink(p.entry)) << "the link was replaced";
  ExpectNoLeftovers(s);
}

// ----------------------------------------------------------------- a full file system

class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    if (mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    // Filled to the last byte, so that the first write of an output fails.
    const int fd = open((at_ / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<char> block(4096, 'x');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0) close(fd);
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

TEST_P(Outputs, AFullFileSystemGivesExitTwoAndLeavesNoTemporaryFile) {
  const Kind& kind = GetParam();
  Scratch s;
  SmallFileSystem full(s / "full");
  if (!full.Mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here (" << full.Error()
                 << "): the full file system case needs root with CAP_SYS_ADMIN";
  Place p;
  if (kind.folder) {
    // A folder may be made on a full file system; its first file is not.
    fs::create_directories(s / "full" / "out");
    p = {(s / "full" / "out").string(), s / "full" / "out" / kind.entry};
  } else {
    p = {(s / "full" / kind.entry).string(), s / "full" / kind.entry};
  }
  const Result r = RunCase(s, kind, p);
  EXPECT_EQ(r.end.code, 2) << Describe(r);
  EXPECT_EQ(LineCount(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(p.entry));
  ExpectNoLeftovers(s);
}

// ----------------------------------------------------------------- a file-size limit

// Under a limit of half the output's size (ulimit -f, as batch systems set one) the write that
// passes it fails with EFBIG: one line, exit code 2, nothing left; not the end by SIGXFSZ.
TEST_P(Outputs, AFileSizeLimitGivesExitTwoAndLeavesNoTemporaryFile) {
  const Kind& kind = GetParam();
  const std::string& reference = Reference(kind);
  ASSERT_GT(reference.size(), 2000u) << "the limit must leave room for the console text";
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit (util-linux)";
  Scratch s;
  const Place p = PlaceIn(s, kind);
  fs::create_directories(s / "tmp");
  Launch l;
  l.argv = {"/usr/bin/prlimit", "--fsize=" + std::to_string(reference.size() / 2), CaptureTool};
  const auto a = Arguments(kind, p.value);
  l.argv.insert(l.argv.end(), a.begin(), a.end());
  l.out = Stream::ToFile(s / "tool.out");
  l.err = Stream::ToFile(s / "tool.err");
  l.environment = {"TMPDIR=" + (s / "tmp").string()};
  const Ending end = Finish(Start(l));
  const std::string err = ReadAll(s / "tool.err");
  fs::remove(s / "tool.out");
  fs::remove(s / "tool.err");
  EXPECT_EQ(end.signal, 0) << err;
  EXPECT_EQ(end.code, 2) << err;
  EXPECT_EQ(LineCount(err), 1u) << err;
  // For --video the encoder may meet the limit in its own writes first.
  const bool said = err.find("File too large") != std::string::npos ||
                    (std::string(kind.name) == "video" && err.find("ffmpeg could not make") != std::string::npos);
  EXPECT_TRUE(said) << err;
  EXPECT_FALSE(fs::exists(p.entry));
  ExpectNoLeftovers(s);
}

INSTANTIATE_TEST_SUITE_P(EachOutput, Outputs, ::testing::ValuesIn(Kinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// ------------------------------------ outputs of one file that any name may have: --log, --wav, --s3m

class FileOutputs : public Outputs {};

// The console text of the run the cases make.
const std::string& Credits() {
  static const std::string text = [] {
    Scratch s;
    const Result r = RunCapture({"--time", "12:00:00.00", "--seconds", "1"}, s.path());
    EXPECT_EQ(r.end.code, 0) << r.err;
    return r.out;
  }();
  return text;
}

// /dev/stdout when standard output is a file: written at standard output's place, beside the
// console text. Appended (>>), what the file held stays; from its start (>), the console text
// and the output are both whole. (Opened anew, /dev/stdout began at offset 0 and wrote over
// both.)
TEST_P(FileOutputs, DevStdoutOnAFileIsWrittenAtStandardOutputsPlace) {
  const Kind& kind = GetParam();
  const std::string& reference = Reference(kind);
  const std::string& credits = Credits();
  ASSERT_FALSE(reference.empty());
  ASSERT_FALSE(credits.empty());
  struct Case {
    const char* name;
    int flags;
    std::string kept;
  };
  const Case cases[] = {{"appended (>>)", O_APPEND, "PRECIOUS\n"}, {"from the start (>)", O_TRUNC, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
    Scratch s;
    fs::create_directories(s / "tmp");
    WriteAll(s / "keep.txt", "PRECIOUS\n");
    const int fd = open((s / "keep.txt").c_str(), O_WRONLY | c.flags);
    ASSERT_GE(fd, 0);
    Launch l;
    l.argv = {CaptureTool};
    const auto a = Arguments(kind, "/dev/stdout");
    l.argv.insert(l.argv.end(), a.begin(), a.end());
    l.out = Stream::ToDescriptor(fd);
    l.err = Stream::ToFile(s / "tool.err");
    l.environment = {"TMPDIR=" + (s / "tmp").string()};
    const Ending end = Finish(Start(l));
    close(fd);
    const std::string err = ReadAll(s / "tool.err");
    fs::remove(s / "tool.err");
    EXPECT_EQ(end.code, 0) << "signal " << end.signal << ": " << err;
    EXPECT_EQ(err, "");
    const std::string got = ReadAll(s / "keep.txt");
    EXPECT_EQ(got.size(), c.kept.size() + credits.size() + reference.size());
    EXPECT_EQ(got.substr(0, c.kept.size()), c.kept);
    EXPECT_NE(got.find(reference, c.kept.size()), std::string::npos) << "the output is not in the file whole";
    EXPECT_NE(got.find(credits, c.kept.size()), std::string::npos) << "the console text is not in the file whole";
    ExpectNoLeftovers(s);
  }
}

// Another user's file in a sticky folder (as in /tmp) cannot be replaced by a rename: that is
// refused before the run, not after it. The same file of the user's own is replaced.
TEST_P(FileOutputs, AnotherUsersFileInAStickyFolderIsRefusedBeforeTheRun) {
  const Kind& kind = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv (util-linux)";
  const std::string& reference = Reference(kind);
  constexpr uid_t Nobody = 65534;
  struct Case {
    const char* name;
    uid_t owner;
    bool refused;
  };
  const Case cases[] = {{"root's file, run as nobody", 0, true}, {"nobody's own file, run as nobody", Nobody, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
    Scratch s;
    fs::permissions(s.path(), fs::perms::all);
    fs::create_directories(s / "sticky");
    fs::permissions(s / "sticky", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(s / "tmp");
    fs::permissions(s / "tmp", fs::perms::all);
    const fs::path target = s / "sticky" / kind.entry;
    WriteAll(target, "older content");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    ASSERT_EQ(chown(target.c_str(), c.owner, c.owner), 0);
    Launch l;
    l.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CaptureTool};
    const auto a = Arguments(kind, target.string());
    l.argv.insert(l.argv.end(), a.begin(), a.end());
    l.out = Stream::ToFile(s / "tool.out");
    l.err = Stream::ToFile(s / "tool.err");
    l.environment = {"TMPDIR=" + (s / "tmp").string()};
    const Ending end = Finish(Start(l));
    const std::string out = ReadAll(s / "tool.out"), err = ReadAll(s / "tool.err");
    fs::remove(s / "tool.out");
    fs::remove(s / "tool.err");
    if (c.refused) {
      EXPECT_EQ(end.code, 2) << "signal " << end.signal << ": " << err;
      EXPECT_EQ(LineCount(err), 1u) << err;
      EXPECT_EQ(err.rfind(std::string("retrace-capture: ") + kind.option + ": cannot write", 0), 0u) << err;
      EXPECT_NE(err.find("another user"), std::string::npos) << err;
      EXPECT_EQ(out, "") << "the run went on before refusing";
      EXPECT_EQ(ReadAll(target), "older content");
    } else {
      EXPECT_EQ(end.code, 0) << "signal " << end.signal << ": " << err;
      EXPECT_EQ(err, "");
      EXPECT_TRUE(ReadAll(target) == reference) << "the file does not hold a plain run's output";
    }
    ExpectNoLeftovers(s);
  }
}

INSTANTIATE_TEST_SUITE_P(EachFileOutput, FileOutputs,
                         ::testing::Values(Kinds[0], Kinds[1], Kinds[6]),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// ------------------------------------------------- scratch files and a folder moved away

// A WAV written directly keeps its samples in TMPDIR until the end: a TMPDIR that is not there
// is refused before the run starts (the samples once went to /tmp whatever TMPDIR said).
TEST(OutputsScratch, AMissingTmpdirIsRefusedBeforeTheRunForADirectWav) {
  const Kind* kind = &Kinds[1];
  Scratch s;
  Launch l;
  l.argv = {CaptureTool};
  const auto a = Arguments(*kind, "/dev/stdout");
  l.argv.insert(l.argv.end(), a.begin(), a.end());
  l.out = Stream::ToFile(s / "tool.out");
  l.err = Stream::ToFile(s / "tool.err");
  l.environment = {"TMPDIR=" + (s / "missing").string()};
  const Ending end = Finish(Start(l));
  const std::string out = ReadAll(s / "tool.out"), err = ReadAll(s / "tool.err");
  EXPECT_EQ(end.code, 2) << "signal " << end.signal << ": " << err;
  EXPECT_EQ(LineCount(err), 1u) << err;
  EXPECT_NE(err.find((s / "missing").string()), std::string::npos) << err;
  EXPECT_EQ(out, "") << "the run started";
}

// The output's folder renamed while the run goes on (the capture is held in the open of a
// FIFO, its log's temporary file already made): at the end the log is completed in the folder
// under its new name; a signal removes the temporary file there. Nothing is left either way.
TEST(OutputsScratch, TheOutputsFolderMovedAwayDuringTheRunKeepsNoTemporaryFile) {
  const std::string& reference = Reference(Kinds[0]);
  ASSERT_FALSE(reference.empty());
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "ended by SIGTERM" : "run to its end");
    Scratch s;
    fs::create_directories(s / "out");
    ASSERT_EQ(mkfifo((s / "sound").c_str(), 0600), 0);
    std::optional<FifoReader> reader;
    Launch l;
    l.argv = {CaptureTool, "--time", "12:00:00.00", "--seconds", "1", "--log", (s / "out" / "out.jsonl").string(),
              "--wav", (s / "sound").string()};
    l.out = Stream::ToFile(s / "tool.out");
    l.err = Stream::ToFile(s / "tool.err");
    const pid_t pid = Start(l);
    const bool held = WaitUntilBlockedIn(pid, "257 ");
    if (!held) kill(pid, SIGKILL);
    ASSERT_TRUE(held) << "the capture never opened the FIFO: " << ReadAll(s / "tool.err");
    ASSERT_EQ(Leftovers(s).size(), 1u) << "the log's temporary file is not there";
    fs::rename(s / "out", s / "moved");
    if (signalled)
      kill(pid, SIGTERM);
    else
      reader.emplace(s / "sound");  // lets the run go on
    const Ending end = Finish(pid);
    if (reader) reader->Take();
    const std::string err = ReadAll(s / "tool.err");
    fs::remove(s / "tool.out");
    fs::remove(s / "tool.err");
    if (signalled) {
      EXPECT_EQ(end.code, 128 + SIGTERM) << "signal " << end.signal << ": " << err;
      EXPECT_FALSE(fs::exists(s / "moved" / "out.jsonl"));
    } else {
      EXPECT_EQ(end.code, 0) << "signal " << end.signal << ": " << err;
      EXPECT_EQ(err, "");
      EXPECT_TRUE(ReadAll(s / "moved" / "out.jsonl") == reference) << "the log is not a plain run's";
    }
    EXPECT_FALSE(fs::exists(s / "out"));
    ExpectNoLeftovers(s);
  }
}

// -------------------------------------------------------- several captures to one path

TEST(OutputsInParallel, EachEndsCleanlyAndTheFileIsOneWholeRun) {
  // Runs of different lengths, so that each run's output is told apart.
  const std::vector<std::string> lengths = {"1", "1.5", "2", "2.5", "3", "3.5"};
  Scratch s;
  std::vector<std::string> logs, wavs;
  for (const std::string& seconds : lengths) {
    const fs::path dir = s / ("alone-" + seconds);
    fs::create_directory(dir);
    const Result r = RunCapture({"--time", "12:00:00.00", "--seconds", seconds, "--log", (dir / "run.jsonl").string(),
                                 "--wav", (dir / "run.wav").string()},
                                dir);
    ASSERT_EQ(r.end.code, 0) << r.err;
    logs.push_back(ReadAll(dir / "run.jsonl"));
    wavs.push_back(ReadAll(dir / "run.wav"));
  }
  for (size_t i = 1; i < lengths.size(); ++i) ASSERT_NE(logs[i], logs[i - 1]);
  fs::create_directory(s / "shared");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<pid_t> runs;
    for (size_t i = 0; i < lengths.size(); ++i) {
      Launch l;
      l.argv = {CaptureTool, "--time", "12:00:00.00", "--seconds", lengths[i], "--log",
                (s / "shared" / "run.jsonl").string(), "--wav", (s / "shared" / "run.wav").string()};
      l.out = Stream::ToFile(s / ("out" + std::to_string(i)));
      l.err = Stream::ToFile(s / ("err" + std::to_string(i)));
      runs.push_back(Start(l));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      const Ending end = Finish(runs[i]);
      EXPECT_EQ(end.code, 0) << "run " << i << ": " << ReadAll(s / ("err" + std::to_string(i)));
      EXPECT_EQ(ReadAll(s / ("err" + std::to_string(i))), "");
    }
    const std::string log = ReadAll(s / "shared" / "run.jsonl"), wav = ReadAll(s / "shared" / "run.wav");
    const auto logAt = std::find(logs.begin(), logs.end(), log), wavAt = std::find(wavs.begin(), wavs.end(), wav);
    EXPECT_NE(logAt, logs.end()) << "the log is no single run's log (" << log.size() << " bytes)";
    EXPECT_NE(wavAt, wavs.end()) << "the WAV is no single run's WAV (" << wav.size() << " bytes)";
    EXPECT_EQ(Leftovers(s), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace retrace
