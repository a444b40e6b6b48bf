// The host's local time.
#pragma once

#include <ctime>

namespace retrace::platform {

// `seconds` as local time, by the host's time zone rules (thread-safe).
std::tm LocalTime(std::time_t seconds);

}  // namespace retrace::platform
