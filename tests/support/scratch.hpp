// Scratch file names of one test process: several builds may run the same test at once.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace retrace::testing {

inline std::string ScratchPath(const std::string& name) {
  return ::testing::TempDir() + "retrace-" + std::to_string(getpid()) + "-" + name;
}

}  // namespace retrace::testing
