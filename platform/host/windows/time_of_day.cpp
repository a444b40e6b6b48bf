// Local time on Windows.
#include "platform/host/time_of_day.hpp"

namespace retrace::platform {

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

}  // namespace retrace::platform
