// Code page 437 and Unicode: console text to UTF-8, typed characters back to the code page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace retrace::platform {

std::string Cp437ToUtf8(std::string_view text);
uint16_t Utf8ToCp437(uint32_t codepoint);  // 0xFFFF when not in the code page

}  // namespace retrace::platform
