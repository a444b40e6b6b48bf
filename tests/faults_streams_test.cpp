// The capture's standard descriptors: closed ones must not be taken by its files (the console
// text once went into the middle of the log and the WAV), and console text that cannot be
// written to standard output ends the run with one line and exit code 1, not a silent 0.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "tests/support/capture_process.hpp"

namespace retrace {
namespace {

using namespace retrace::testing;

// The whole show at a fixed time of day, with a log, a WAV and the text screens.
std::vector<std::string> Arguments(const Scratch& s) {
  // Making the folder is a side effect of building the arguments, so each run calls this once on
  // its own scratch folder before Start.
  fs::create_directories(s / "text");
  return {CaptureTool,  "--time", "12:00:00.00",          "--log", (s / "run.jsonl").string(), "--wav",
          (s / "run.wav").string(), "--text", (s / "text").string()};
}

// Holds whole file contents, not paths, so that runs can be compared byte for byte. The credits
// are the second text screen, 000002.txt.
struct Files {
  std::string log, wav, credits;
};

// Call this only after Finish has returned: before that the capture may still be writing, and a
// partial file would be read.
Files Outputs(const Scratch& s) { return {ReadAll(s / "run.jsonl"), ReadAll(s / "run.wav"), ReadAll(s / "text/000002.txt")}; }

// The reference run, made on first use and shared by both tests. The flag is set before the run,
// so a failed run is not repeated: later callers get the same, possibly empty, result and must
// check the log themselves. The checks here are EXPECT because ASSERT cannot be used in a function
// that returns a value.
const Files& PlainRun() {
  static Files files;
  static bool made = false;
  if (made) return files;
  made = true;
  Scratch s;
  Launch l;
  l.argv = Arguments(s);
  l.out = Stream::ToFile(s / "out");
  l.err = Stream::ToFile(s / "err");
  EXPECT_EQ(Finish(Start(l)).code, 0) << ReadAll(s / "err");
  files = Outputs(s);
  EXPECT_FALSE(files.log.empty());
  // A plain PCM WAV header takes 44 bytes, so a longer file has samples as well.
  EXPECT_GT(files.wav.size(), 44u);
  return files;
}

// A newly opened file gets the lowest free descriptor. With 1 closed at the start, the first file
// opened could become descriptor 1 and receive the console text; with 0 and 1 both closed, the
// second one could. Comparing with the plain run shows any such stray text.
TEST(StandardDescriptors, ClosedOnesAreNotTakenByTheFiles) {
  const Files& plain = PlainRun();
  // Without this check, an empty reference would equal an empty result and the comparisons below
  // would pass for nothing.
  ASSERT_FALSE(plain.log.empty());
  struct Case {
    const char* name;
    bool in, out, err;  // closed at start
  };
  const Case cases[] = {
      {"standard output closed", false, true, false},
      {"standard error closed", false, false, true},
      {"all three closed", true, true, true},
      {"input and output closed", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    Launch l;
    l.argv = Arguments(s);
    l.in = c.in ? Stream::None() : Stream::ToFile("/dev/null");
    l.out = c.out ? Stream::None() : Stream::ToFile(s / "out");
    l.err = c.err ? Stream::None() : Stream::ToFile(s / "err");
    const Ending end = Finish(Start(l));
    EXPECT_EQ(end.code, 0) << "signal " << end.signal;
    const Files got = Outputs(s);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of both whole
    // files.
    EXPECT_TRUE(got.log == plain.log) << "the log differs from a plain run's (" << got.log.size() << " bytes, not "
                                      << plain.log.size() << ")";
    EXPECT_TRUE(got.wav == plain.wav) << "the WAV differs from a plain run's (" << got.wav.size() << " bytes, not "
                                      << plain.wav.size() << ")";
    EXPECT_EQ(got.credits, plain.credits);
    if (!c.err) {
      EXPECT_EQ(ReadAll(s / "err"), "");
    }
    EXPECT_EQ(Leftovers(s), std::vector<std::string>{});
  }
}

TEST(StandardDescriptors, ConsoleTextThatCannotBeWrittenEndsWithOneLineAndExitOne) {
  const Files& plain = PlainRun();
  ASSERT_FALSE(plain.log.empty());
  enum class Out { FullNode, NullNode, PipeWithoutReader };
  // `says` is the system's error text expected within the one line on standard error; it is empty
  // where the run must succeed silently.
  struct Case {
    const char* name;
    Out out;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"a full device (1,7)", Out::FullNode, 1, "No space left on device"},
      {"a null device (1,3)", Out::NullNode, 0, ""},
      {"a pipe whose reader has gone", Out::PipeWithoutReader, 1, "Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    Launch l;
    l.argv = Arguments(s);
    int ends[2] = {-1, -1};
    if (c.out == Out::PipeWithoutReader) {
      ASSERT_EQ(pipe(ends), 0);
      // The reader is gone before the capture starts, so every write to the pipe fails with EPIPE.
      // The expected code 1 also rules out death by SIGPIPE, which would not be a normal exit.
      close(ends[0]);
      l.out = Stream::ToDescriptor(ends[1]);
    } else {
      const fs::path node = s / "node";
      // On Linux, character device 1,7 fails each write with ENOSPC, while 1,3 accepts and
      // discards everything. The second is the control: a device as output is no error in itself.
      if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, c.out == Out::FullNode ? 7 : 3)) != 0)
        GTEST_SKIP() << "cannot make a device node (" << std::strerror(errno)
                     << "): the device cases need root (CAP_MKNOD)";
      l.out = Stream::ToFile(node);
    }
    l.err = Stream::ToFile(s / "err");
    const Ending end = Finish(Start(l));
    // In the device cases no pipe was made and ends[1] is still -1.
    if (ends[1] >= 0) close(ends[1]);
    const std::string err = ReadAll(s / "err");
    EXPECT_EQ(end.code, c.code) << "signal " << end.signal << "; " << err;
    if (c.code == 0) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(LineCount(err), 1u) << err;
      EXPECT_NE(err.find("cannot write the console text to standard output"), std::string::npos) << err;
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    // The show itself ran to its end: its files are whole.
    const Files got = Outputs(s);
    EXPECT_TRUE(got.log == plain.log);
    EXPECT_TRUE(got.wav == plain.wav);
    EXPECT_EQ(Leftovers(s), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace retrace
