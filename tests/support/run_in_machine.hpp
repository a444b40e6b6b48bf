// Runs a piece of test code inside a virtual PC on the headless back end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/machine.hpp"
#include "platform/headless/headless.hpp"

namespace retrace::testing {

inline std::function<void()>& MachineBody() {
  static std::function<void()> body;
  return body;
}

// How a run ended: the program's exit code, and whether `body` came back by itself (an
// ExitProgram, a kit failure or run-time error 203 inside it ends it where it stands).
struct MachineEnd {
  int code = 0;
  bool returned = false;
};

// Runs `body` as the program. Output stays out of the test log.
inline MachineEnd RunMachine(std::function<void()> body, platform::HeadlessOptions options = {},
                             platform::HeadlessRecord* record = nullptr) {
  options.echoStdout = false;
  static bool returned;
  returned = false;
  MachineBody() = [body = std::move(body)] {
    body();
    returned = true;
  };
  MachineEnd end;
  end.code = platform::RunHeadless(options, [] { MachineBody()(); }, record);
  end.returned = returned;
  MachineBody() = nullptr;
  return end;
}

// Runs `body` as the program for a test, which fails unless `body` returns and the program then
// ends with 0: a body cut short skipped the checks after the point where it ended.
inline void RunInMachine(std::function<void()> body, platform::HeadlessOptions options = {},
                         platform::HeadlessRecord* record = nullptr) {
  platform::HeadlessRecord local;
  platform::HeadlessRecord& out = record ? *record : local;
  const MachineEnd end = RunMachine(std::move(body), options, &out);
  if (!end.returned || end.code != 0) {
    std::string problems;
    for (const std::string& p : out.problems) problems += "\n  " + p;
    ADD_FAILURE() << (end.returned ? "the program ended with " : "the body did not return: the program ended with ")
                  << end.code << "\nits output: " << out.standardOutput << problems;
  }
}

// Runs a body meant to end through ExitProgram (or a kit failure) and returns the exit code.
inline int ExitCodeInMachine(std::function<void()> body, platform::HeadlessOptions options = {},
                             platform::HeadlessRecord* record = nullptr) {
  return RunMachine(std::move(body), options, record).code;
}

inline platform::ScreenState Screen() {
  static platform::ScreenState state;
  platform::ReadScreen(state);
  return state;
}

}  // namespace retrace::testing
