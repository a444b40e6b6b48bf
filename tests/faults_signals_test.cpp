// Every way a signal can end the capture: SIGINT, SIGTERM, SIGHUP and SIGPIPE, each at several
// moments of each output mode. The moments are made certain by making the capture wait there:
// on a FIFO without a reader put in the --raw folder (at the first frame, and in the middle of
// the show), on standard output held full (the credits), and, with --video, on an encoder that
// takes the pictures and never finishes. Afterwards: exit code 128 + N, no temporary file, the
// unfinished output not under its name, every file that is there complete, and no encoder left
// running.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/support/capture_process.hpp"

namespace retrace {
namespace {

using namespace retrace::testing;

struct Mode {
  const char* name;
  const char* option;
  bool folder;
  const char* value;  // a file, or a folder, in the scratch folder
  std::vector<std::string> extra;
};

const Mode Modes[] = {
    {"log", "--log", false, "run.jsonl", {}},
    {"wav", "--wav", false, "run.wav", {}},
    {"video", "--video", false, "run.mp4", {"--size", "64x48", "--hold-text", "0.1"}},
    {"raw", "--raw", true, "raw", {}},
    {"png", "--png", true, "png", {}},
    {"text", "--text", true, "text", {}},
    {"s3m", "--s3m", false, "run.s3m", {}},
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

struct Signal {
  const char* name;
  int number;
};
const Signal EndingSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGPIPE", SIGPIPE}};

bool HaveFfmpeg() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access((fs::path(dir.empty() ? "." : dir) / "ffmpeg").c_str(), X_OK) == 0) return true;
  return false;
}

// Files that are in the scratch folder must be whole: a raw frame is 64,768 bytes, a PNG ends
// with its IEND chunk, a text screen has 25 lines.
std::string IncompleteFile(const Scratch& s) {
  static const std::string iend("IEND\xAE\x42\x60\x82", 8);
  for (const std::string& name : s.Names()) {
    const fs::path path = s / name;
    if (!fs::is_regular_file(path)) continue;
    const std::string ext = path.extension().string();
    const std::string bytes = ReadAll(path);
    if (ext == ".raw" && bytes.size() != 64768) return name + " has " + std::to_string(bytes.size()) + " bytes";
    if (ext == ".png" && (bytes.size() < 8 || bytes.compare(bytes.size() - 8, 8, iend) != 0))
      return name + " does not end as a PNG ends";
    if (ext == ".txt" && LineCount(bytes) != 25) return name + " does not have 25 lines";
  }
  return {};
}

class SignalEnds : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().name) == "video" && !HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }

  // One run: started, held at its moment, given the signal, and looked at afterwards.
  // `hold` makes the moment (and returns the system call the capture then waits in).
  void Case(const std::string& moment, const Signal& signal,
            const std::function<std::string(const Scratch&, Launch&)>& hold) {
    const Mode& mode = GetParam();
    SCOPED_TRACE(std::string(mode.name) + ", " + moment + ", " + signal.name);
    Scratch s;
    fs::create_directories(s / "tmp");
    fs::create_directories(s / "raw");
    if (mode.folder) fs::create_directories(s / mode.value);
    Launch l;
    l.argv = {CaptureTool, "--time", "12:00:00.00", mode.option, (s / mode.value).string()};
    l.argv.insert(l.argv.end(), mode.extra.begin(), mode.extra.end());
    l.out = Stream::ToFile(s / "tool.out");
    l.err = Stream::ToFile(s / "tool.err");
    l.environment = {"TMPDIR=" + (s / "tmp").string()};
    const std::string waitsIn = hold(s, l);
    const pid_t pid = Start(l);
    ASSERT_GT(pid, 0);
    const bool held = WaitUntilBlockedIn(pid, waitsIn);
    if (!held) kill(pid, SIGKILL);
    ASSERT_TRUE(held) << "the capture never waited where the case holds it: " << ReadAll(s / "tool.err");
    ASSERT_EQ(kill(pid, signal.number), 0);
    const Ending end = Finish(pid);
    EXPECT_EQ(end.code, 128 + signal.number) << "ended by signal " << end.signal << "; stderr: "
                                             << ReadAll(s / "tool.err");
    fs::remove(s / "tool.out");
    fs::remove(s / "tool.err");
    EXPECT_EQ(Leftovers(s), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(s / "tmp")) << "scratch files left in TMPDIR";
    if (!mode.folder) {
      EXPECT_FALSE(fs::exists(s / mode.value)) << "an unfinished " << mode.value << " under its name";
    }
    EXPECT_EQ(IncompleteFile(s), "");
    EXPECT_EQ(ProcessesNaming(s.path().string()), std::vector<pid_t>{}) << "an encoder still runs";
  }
};

// Waits in the open of a FIFO without a reader, put where the --raw folder's frame `frame` goes.
std::function<std::string(const Scratch&, Launch&)> AtFrame(int frame) {
  return [frame](const Scratch& s, Launch& l) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.raw", frame);
    EXPECT_EQ(mkfifo((s / "raw" / name).c_str(), 0600), 0);
    // With --raw beside the mode (or as the mode), only the first and the waiting frame.
    if (std::find(l.argv.begin(), l.argv.end(), "--raw") == l.argv.end())
      l.argv.insert(l.argv.end(), {"--raw", (s / "raw").string()});
    l.argv.insert(l.argv.end(), {"--select", "1," + std::to_string(frame)});
    return std::string("257 ");  // openat
  };
}

// Waits in a write of the credits to standard output, a pipe already full.
class FullPipe {
 public:
  FullPipe() {
    if (pipe(ends_) != 0) return;
    fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(ends_[1], block.data(), block.size()) > 0) {
    }
    while (write(ends_[1], block.data(), 1) > 0) {
    }
    fcntl(ends_[1], F_SETFL, 0);
  }
  ~FullPipe() {
    close(ends_[0]);
    close(ends_[1]);
  }
  int WriteEnd() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
};

TEST_P(SignalEnds, AtTheFirstFrameInTheMiddleAndAtTheCreditsEachSignalCleansUp) {
  for (const Signal& signal : EndingSignals) {
    Case("at the first frame", signal, AtFrame(1));
    Case("in the middle of the show (frame 1000)", signal, AtFrame(1000));
    FullPipe full;
    Case("writing the credits", signal, [&full](const Scratch&, Launch& l) {
      l.out = Stream::ToDescriptor(full.WriteEnd());
      // A shorter show (ended through its normal shutdown) and a few frames of --raw and
      // --png are enough, and quick (--select goes with those two alone).
      l.argv.insert(l.argv.end(), {"--until-position", "2"});
      if (std::find(l.argv.begin(), l.argv.end(), "--raw") != l.argv.end() ||
          std::find(l.argv.begin(), l.argv.end(), "--png") != l.argv.end())
        l.argv.insert(l.argv.end(), {"--select", "1-3"});
      return std::string("1 0x1 ");  // write to descriptor 1
    });
  }
}

// Only --video has an encoder to wait for.
class EncoderWait : public SignalEnds {};

TEST_P(EncoderWait, WaitingForTheEncoderToFinishEachSignalStopsIt) {
  for (const Signal& signal : EndingSignals) {
    std::string pidFile;
    Case("waiting for the encoder", signal, [&pidFile](const Scratch& s, Launch& l) {
      // An encoder that takes every picture and then never finishes.
      fs::create_directories(s / "bin");
      pidFile = (s.path().parent_path() / (s.path().filename().string() + ".encoder")).string();
      WriteAll(s / "bin" / "ffmpeg", "#!/bin/sh\necho $$ > '" + pidFile + "'\ncat <&3 >/dev/null\nexec sleep 600\n");
      fs::permissions(s / "bin" / "ffmpeg", fs::perms::owner_all);
      const char* path = std::getenv("PATH");
      l.environment.push_back("PATH=" + (s / "bin").string() + ":" + (path ? path : ""));
      l.argv.insert(l.argv.end(), {"--seconds", "0.2"});
      return std::string("247 ");  // waitid
    });
    const std::string pid = ReadAll(pidFile);
    fs::remove(pidFile);
    ASSERT_FALSE(pid.empty()) << "the encoder never started";
    const pid_t encoder = static_cast<pid_t>(std::stoi(pid));
    const bool gone = kill(encoder, 0) != 0 && errno == ESRCH;
    if (!gone) kill(encoder, SIGKILL);
    EXPECT_TRUE(gone) << "the encoder " << encoder << " still runs after " << signal.name;
  }
}

INSTANTIATE_TEST_SUITE_P(EachMode, SignalEnds, ::testing::ValuesIn(Modes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Video, EncoderWait, ::testing::Values(Modes[2]),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace retrace
