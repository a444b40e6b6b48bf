// retrace: the show in a window. It reads no arguments.
#include "app/program.hpp"
#include "platform/sdl/sdl_backend.hpp"
#include "platform/standard_streams.hpp"

int main() {
  retrace::platform::OpenClosedStandardDescriptors();  // no file of the window takes descriptors 0-2
  return retrace::platform::RunSdl(&retrace::ProgramMain);
}
