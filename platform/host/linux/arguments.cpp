// The command line on Linux: already bytes, shown as UTF-8.
#include "platform/host/arguments.hpp"

namespace retrace::platform {

void Utf8Arguments(int&, char**&) {}

}  // namespace retrace::platform
