// An unnamed scratch file.
#pragma once

#include <cstdio>

namespace retrace::platform {

// A temporary file for reading and writing that goes when closed or when the process ends;
// nullptr with errno set when none can be made. (Windows' tmpfile makes it in the drive's
// root, which needs rights there: this one lies in the user's temporary folder.)
std::FILE* OpenTemporaryFile();

}  // namespace retrace::platform
