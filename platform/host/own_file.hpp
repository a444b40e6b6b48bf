// The program's own file and name, as the host knows them.
#pragma once

#include <string>

namespace retrace::platform {

// The program's own executable opened for reading (binary), as a C run-time descriptor; -1
// when it cannot be opened. (Declared for the hooks in platform/backend_hooks.hpp.)
int OpenOwnExecutable();
// A file named by a UTF-8 path opened for reading (binary), as a C run-time descriptor; -1
// with errno when it cannot be opened.
int OpenForReading(const std::string& path);
// The path of the program's own executable (UTF-8); empty when the host cannot tell.
std::string OwnExecutablePath();
// The program's name without folder (and without ".exe"), for messages.
const char* ProgramName();

}  // namespace retrace::platform
