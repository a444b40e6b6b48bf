// The command line as UTF-8.
#pragma once

namespace retrace::platform {

// Linux: argv as given. Windows: argv rebuilt from the wide command line as UTF-8 (the narrow
// one is in the ANSI code page and loses what it cannot hold); the strings live until exit.
void Utf8Arguments(int& argc, char**& argv);

}  // namespace retrace::platform
