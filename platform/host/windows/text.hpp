// UTF-8 ↔ UTF-16 for the Windows host's W functions.
#pragma once

#include <string>

namespace retrace::platform {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

}  // namespace retrace::platform
