// Local time on Linux.
#include "platform/host/time_of_day.hpp"

namespace retrace::platform {

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace retrace::platform
