// The program's own file in the page: the point cloud is built into the page's file system as
// /retrace, the program's tail.
#include <fcntl.h>

#include "platform/backend.hpp"

namespace retrace::platform {

int OpenOwnExecutable() { return open("/retrace", O_RDONLY | O_CLOEXEC); }

}  // namespace retrace::platform
