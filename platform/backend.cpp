// The contract's defaults: the host's time of day, standard output and standard error; the
// observer's program file.
#include "platform/backend.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/host/own_file.hpp"
#include "platform/machine.hpp"
#include "platform/standard_streams.hpp"

namespace retrace::platform {

TimeOfDay Backend::Time() { return HostTimeOfDay(); }

void Backend::StandardOutput(std::string_view utf8) {
  if (utf8.empty()) return;
  // A failure is kept for the end of the run (CheckStandardOutput), which reports it; DOS
  // itself would have gone on.
  errno = 0;
  const bool written = std::fwrite(utf8.data(), 1, utf8.size(), stdout) == utf8.size();
  if (std::fflush(stdout) != 0 || !written) {
    NoteStandardOutputError(errno);
    std::clearerr(stdout);
  }
}

void Backend::Problem(std::string_view line) {
  std::fprintf(stderr, "%s: %.*s\n", ProgramName(), static_cast<int>(line.size()), line.data());
}

int Observer::OpenProgramFile() { return OpenOwnExecutable(); }

}  // namespace retrace::platform
