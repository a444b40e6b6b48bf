// The capture's numbers are checked before they are used: nothing wraps (esc@-1 is refused as
// esc@0 is) or overflows, and an option that takes one value is refused when given twice.
// Each refusal is one line naming the option, exit code 2, and nothing written.
#include <gtest/gtest.h>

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
  };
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
  struct Case {
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {{"--key", "esc@4294967295"}},
      {{"--key", "esc@1", "--key", "esc@2"}},
      {{"--select", "4294967295"}},
      {{"--select", "1-4294967295"}},
      {{"--until-position", "255"}},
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

}  // namespace
}  // namespace retrace
