// Runs a piece of test code inside a virtual PC on the headless back end.
#pragma once

#include <functional>
#include <string>

#include "platform/machine.hpp"
#include "platform/headless/headless.hpp"

namespace retrace::testing {

inline std::function<void()>& MachineBody() {
  static std::function<void()> body;
  return body;
}

// Runs `body` as the program; returns the exit code. Output stays out of the test log.
inline int RunInMachine(std::function<void()> body, platform::HeadlessOptions options = {},
                        platform::HeadlessRecord* record = nullptr) {
  options.echoStdout = false;
  MachineBody() = std::move(body);
  return platform::RunHeadless(options, [] { MachineBody()(); }, record);
}

inline platform::ScreenState Screen() {
  static platform::ScreenState state;
  platform::ReadScreen(state);
  return state;
}

}  // namespace retrace::testing
