// Scratch file names and folders of one test process: several builds may run the same test at
// once.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace retrace::testing {

// The names ScratchPath gave out, removed (with whatever is below them) when the test process
// ends, so that runs leave nothing in the temporary folder.
class ScratchNames {
 public:
  ~ScratchNames() {
    std::error_code ignored;
    for (const std::string& name : names_) std::filesystem::remove_all(name, ignored);
  }
  void Add(const std::string& name) {
    std::lock_guard lock(lock_);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
  }

 private:
  std::mutex lock_;
  std::vector<std::string> names_;
};

inline ScratchNames& GivenScratchNames() {
  static ScratchNames names;
  return names;
}

// A name of this test process's own in the temporary folder.
inline std::string ScratchPath(const std::string& name) {
  std::string path = ::testing::TempDir() + "retrace-" + std::to_string(getpid()) + "-" + name;
  GivenScratchNames().Add(path);
  return path;
}

// A folder of its own (NAME-XXXXXX in the temporary folder), removed with all it holds.
class Scratch {
 public:
  explicit Scratch(const char* name = "retrace-faults") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
#ifdef _WIN32
    // No mkdtemp: a new folder under a name tried until one is free.
    for (unsigned attempt = 0; attempt < 1000 && path_.empty(); ++attempt) {
      std::string candidate = pattern.substr(0, pattern.size() - 6) + std::to_string(getpid() % 1000) +
                              std::to_string(attempt + 100000).substr(3);
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
#else
    if (mkdtemp(pattern.data())) path_ = pattern;
#endif
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Every name below the folder, relative, sorted ("a", "a/b", ...).
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec); it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
      names.push_back(it->path().lexically_relative(path_).string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace retrace::testing
