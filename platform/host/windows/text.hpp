// UTF-8 ↔ UTF-16 for the Windows host's W functions, and the system's text for an error code.
#pragma once

#include <string>

namespace retrace::platform {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
// What the system says of error code `error` (GetLastError's), without its closing full stop.
std::string SystemMessage(unsigned long error);

}  // namespace retrace::platform
