// The capture's numbers are checked before they are used: nothing wraps (esc@-1 is refused as
// esc@0 is) or overflows, seconds are plain decimals, an option that takes one value is refused
// when given twice, one that goes with an output is refused without it, and two outputs that
// name one file are refused. Each refusal is one line naming the option, exit code 2, and
// nothing written. "--name VALUE" and "--name=VALUE" are the same; a long script of setup keys
// is pressed to its end; help text that cannot be written and a memory failure are one line.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "tests/support/capture_process.hpp"

namespace retrace {
namespace {

using namespace retrace::testing;

TEST(CaptureOptions, NumbersOutOfRangeAndRepeatedOptionsAreRefusedWithOneLine) {
  Scratch s;
  fs::create_directory(s / "out");
  const std::string out = (s / "out").string();
  struct Case {
    std::vector<std::string> arguments;
    const char* names;  // what the one line must name
  };
  const std::vector<Case> cases = {
      {{"--key", "esc@0"}, "--key"},
      {{"--key", "esc@-1"}, "--key"},
      {{"--key", "esc@+5"}, "--key"},
      {{"--key", "esc@ 5"}, "--key"},
      {{"--key", "esc@4294967296"}, "--key"},
      {{"--key", "esc@18446744073709551615"}, "--key"},
      {{"--key", "esc@18446744073709551616"}, "--key"},
      {{"--key", "esc@99999999999999999999999"}, "--key"},
      {{"--select", "0"}, "--select"},
      {{"--select", "-1"}, "--select"},
      {{"--select", "5-3"}, "--select"},
      {{"--select", "1-2-3"}, "--select"},
      {{"--select", "1,,2"}, "--select"},
      {{"--select", "1-18446744073709551616"}, "--select"},
      {{"--select", "18446744073709551617"}, "--select"},
      {{"--select", "4294967296"}, "--select"},
      {{"--until-position", "256"}, "--until-position"},
      {{"--until-position", "4294967297"}, "--until-position"},
      {{"--until-position", "+1"}, "--until-position"},
      {{"--until-position", ""}, "--until-position"},
      {{"--select", ""}, "--select"},
      {{"--select", "1-"}, "--select"},
      {{"--key", "esc@"}, "--key"},
      {{"--time", "+1:00:00.00"}, "--time"},
      {{"--time", " 1:00:00.00"}, "--time"},
      {{"--time", "12:-1:00.00"}, "--time"},
      {{"--time", "12:00:00.00", "--time", "13:00:00.00"}, "--time"},
      {{"--log", out + "/a", "--log", out + "/b"}, "--log"},
      {{"--wav", out + "/a", "--wav", out + "/b"}, "--wav"},
      {{"--s3m", out + "/a", "--s3m", out + "/b"}, "--s3m"},
      {{"--raw", out, "--raw", out}, "--raw"},
      {{"--png", out, "--png", out}, "--png"},
      {{"--text", out, "--text", out}, "--text"},
      {{"--select", "1", "--select", "2"}, "--select"},
      {{"--size", "64x48", "--size", "64x48"}, "--size"},
      {{"--hold-text", "1", "--hold-text", "2"}, "--hold-text"},
      {{"--seconds", "1", "--seconds", "2"}, "--seconds"},
      {{"--until-position", "1", "--until-position", "2"}, "--until-position"},
      {{"--video", out + "/a.mp4", "--video", out + "/b.mp4"}, "--video"},
      {{"--video", out}, "--video"},
      {{"--log", out}, "--log"},
      {{"--wav", out + "/"}, "--wav"},
      {{"--s3m", out}, "--s3m"},
      {{"--s3m"}, "--s3m"},
      // Seconds in plain decimals only.
      {{"--seconds", "0x10"}, "--seconds"},
      {{"--seconds", " 5"}, "--seconds"},
      {{"--seconds", "5 "}, "--seconds"},
      {{"--seconds", "+5"}, "--seconds"},
      {{"--seconds", "1e1"}, "--seconds"},
      {{"--seconds", "5."}, "--seconds"},
      {{"--seconds", "inf"}, "--seconds"},
      {{"--seconds="}, "--seconds"},
      {{"--hold-text", "0x1"}, "--hold-text"},
      // The show ends at position 16: a later one would never come.
      {{"--until-position", "17"}, "--until-position"},
      {{"--until-position", "99"}, "--until-position"},
      {{"--until-position=99"}, "--until-position"},
      // Options for an output that is not asked for.
      {{"--size", "64x48"}, "--size"},
      {{"--size", "64x48", "--raw", out}, "--size"},
      {{"--select", "1-3"}, "--select"},
      {{"--select", "1", "--text", out}, "--select"},
      {{"--hold-text", "1"}, "--hold-text"},
      {{"--hold-text", "1", "--png", out}, "--hold-text"},
      // Options without a value take none.
      {{"--lossless=yes", "--video", out + "/a.mkv"}, "--lossless"},
      {{"--help=1"}, "--help"},
      {{"--nothing=1"}, "unknown option '--nothing'"},
      // Two outputs that name one file.
      {{"--log", out + "/x", "--wav", out + "/x"}, "--log and --wav name one file"},
      {{"--video", out + "/vv.mkv", "--wav", out + "/vv.mkv", "--lossless"}, "--video and --wav name one file"},
      {{"--wav", out + "/x", "--s3m", out + "/../out/./x"}, "--wav and --s3m name one file"},
      {{"--log", out + "/x", "--s3m", (s / "link").string()}, "--log and --s3m name one file"},
      {{"--s3m=" + out + "/x", "--log", out + "/y", "--wav=" + out + "/x"}, "--s3m and --wav name one file"},
      {{"--log", "/dev/stdout", "--wav", "/dev/stdout"}, "--log and --wav name one file"},
      // Standard output is the file tool.out here.
      {{"--log", "/dev/stdout", "--s3m", (s / "tool.out").string()}, "--log and --s3m name one file"},
  };
  fs::create_symlink(s / "out" / "x", s / "link");
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += a + " ";
    SCOPED_TRACE(shown);
    const Result r = RunCapture(c.arguments, s.path());
    EXPECT_EQ(r.end.code, 2) << r.err;
    EXPECT_EQ(LineCount(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("retrace-capture: " + std::string(c.names), 0), 0u) << r.err;
    EXPECT_EQ(r.out, "") << "the run started";
    EXPECT_TRUE(fs::is_empty(s / "out"));
  }
}

TEST(CaptureOptions, TheLargestNumbersAndTheRepeatableOptionsAreTaken) {
  Scratch s;
  fs::create_directory(s / "raw");
  const std::string raw = (s / "raw").string();
  struct Case {
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {{"--key", "esc@4294967295"}},
      {{"--key", "esc@1", "--key", "esc@2"}},
      {{"--select", "4294967295", "--raw", raw}},
      {{"--select", "1-4294967295", "--raw", raw}},
      {{"--until-position", "16"}},
      {{"--until-position=16"}},
      {{"--time=23:59:59.99"}},
      {{"--key=esc@2", "--key", "esc@3"}},
      {{"--setup-keys=down,up", "--setup-keys", "enter"}},
      // A character device may take several outputs.
      {{"--log", "/dev/null", "--wav", "/dev/null", "--s3m", "/dev/null"}},
      {{"--until-position", "0"}},
      {{"--setup-keys", "down", "--setup-keys", "up,enter"}},
      {{"--time", "23:59:59.99"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> arguments = {"--seconds", "0.5"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Result r = RunCapture(arguments, s.path());
    EXPECT_EQ(r.end.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// The same run with each option's value joined by '=' and given after it: the same files.
TEST(CaptureOptions, AValueJoinedByEqualsIsTheValueGivenAfter) {
  Scratch s;
  const Result apart = RunCapture({"--time", "12:00:00.00", "--seconds", "1", "--log", (s / "apart.jsonl").string(),
                                   "--setup-keys", "down,enter", "--key", "esc@40"},
                                  s.path());
  const Result joined = RunCapture({"--time=12:00:00.00", "--seconds=1", "--log=" + (s / "joined.jsonl").string(),
                                    "--setup-keys=down,enter", "--key=esc@40"},
                                   s.path());
  EXPECT_EQ(apart.end.code, 0) << apart.err;
  EXPECT_EQ(joined.end.code, 0) << joined.err;
  EXPECT_EQ(joined.err, "");
  const std::string log = ReadAll(s / "apart.jsonl");
  EXPECT_FALSE(log.empty());
  EXPECT_TRUE(ReadAll(s / "joined.jsonl") == log);
  EXPECT_EQ(joined.out, apart.out);
}

// The BIOS keeps 16 keys; a script is fed a key at a time, so none past the 16th is lost.
// Five times down reaches "Sound delay"; each right adds 10 ms, so 18 of them give +180 ms
// (the line runs to +200), where the first 16 keys alone stopped at +110 ms.
TEST(CaptureOptions, ALongScriptOfSetupKeysIsPressedToItsEnd) {
  Scratch s;
  fs::create_directory(s / "text");
  std::string keys = "down,down,down,down,down";
  for (int i = 0; i < 18; ++i) keys += ",right";
  keys += ",enter";
  const Result r =
      RunCapture({"--time", "12:00:00.00", "--seconds", "0.5", "--setup-keys", keys, "--text", (s / "text").string()},
                 s.path());
  ASSERT_EQ(r.end.code, 0) << r.err;
  // The last setup screen shown, before the Enter.
  auto screenPath = [&](int n) {
    char name[16];
    std::snprintf(name, sizeof name, "%06d.txt", n);
    return s / "text" / name;
  };
  std::string last;
  for (int n = 1; fs::exists(screenPath(n)); ++n) {
    const std::string screen = ReadAll(screenPath(n));
    if (screen.find("Sound delay") != std::string::npos) last = screen;
  }
  ASSERT_FALSE(last.empty()) << "no setup screen was written";
  const size_t line = last.find("Sound delay");
  const std::string delay = last.substr(line, last.find('\n', line) - line);
  EXPECT_NE(delay.find("+180 ms"), std::string::npos) << delay;
}

// --help to a full device: one line and exit code 1, not a silent 0.
TEST(CaptureOptions, HelpThatCannotBeWrittenIsOneLineAndExitOne) {
  Scratch s;
  const fs::path node = s / "full";
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot make a device node (" << std::strerror(errno) << "): the case needs root (CAP_MKNOD)";
  Launch l;
  l.argv = {CaptureTool, "--help"};
  l.out = Stream::ToFile(node);
  l.err = Stream::ToFile(s / "err");
  const Ending end = Finish(Start(l));
  const std::string err = ReadAll(s / "err");
  EXPECT_EQ(end.code, 1) << "signal " << end.signal << ": " << err;
  EXPECT_EQ(err, "retrace-capture: cannot write the help text to standard output: No space left on device\n");
}

// Memory that runs out (a 8192 x 8192 RGB image under a 150 MB address space) is named as
// such, not as "std::bad_alloc": exit code 2, and no temporary file left.
TEST(CaptureOptions, AMemoryFailureIsOneLineAndExitTwo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit a small address space";
#endif
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit (util-linux)";
  Scratch s;
  fs::create_directory(s / "png");
  Launch l;
  l.argv = {"/usr/bin/prlimit", "--as=157286400", CaptureTool, "--time", "12:00:00.00", "--seconds", "0.2",
            "--png", (s / "png").string(), "--size", "8192x8192", "--select", "1", "--log", (s / "run.jsonl").string()};
  l.out = Stream::ToFile(s / "out");
  l.err = Stream::ToFile(s / "err");
  const Ending end = Finish(Start(l));
  const std::string err = ReadAll(s / "err");
  EXPECT_EQ(end.code, 2) << "signal " << end.signal << ": " << err;
  EXPECT_EQ(err, "retrace-capture: out of memory\n");
  EXPECT_FALSE(fs::exists(s / "run.jsonl"));
  EXPECT_EQ(Leftovers(s), std::vector<std::string>{});
}

}  // namespace
}  // namespace retrace
