// An unnamed scratch file on Linux.
#include "platform/host/temporary_file.hpp"

namespace retrace::platform {

std::FILE* OpenTemporaryFile() { return std::tmpfile(); }

}  // namespace retrace::platform
