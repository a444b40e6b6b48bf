// What the encoder said of its failure.
#include <string>
#include <vector>

#include "programs/retrace-capture/encoder_process.hpp"

namespace retrace::capture {

std::string FailureLine(const std::string& messages) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < messages.size()) {
    size_t end = messages.find('\n', at);
    if (end == std::string::npos) end = messages.size();
    std::string line = messages.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty()) return {};
  // ffmpeg ends some failures with a line whose reason it left empty ("Error initializing
  // output stream 0:0 -- "): the line before it has the cause ("...: No space left on device").
  const std::string& last = lines.back();
  const size_t text = last.find_last_not_of(' ');
  if (lines.size() > 1 && text != std::string::npos && text >= 1 && last.compare(text - 1, 2, "--") == 0)
    return lines[lines.size() - 2];
  return last;
}

}  // namespace retrace::capture
