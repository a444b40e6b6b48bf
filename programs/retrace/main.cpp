// retrace: the show in a window. It reads no arguments.
#include "app/program.hpp"
#include "platform/sdl/sdl_backend.hpp"

int main() { return retrace::platform::RunSdl(&retrace::ProgramMain); }
