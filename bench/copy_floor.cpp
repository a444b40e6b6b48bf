// The floor of a window's presents: how fast memory is copied, from a buffer larger than the
// caches into another, as a surface the display system reads is written. Prints bytes per
// second (the median of 31 copies of 64 MiB); a picture of W × H 32-bit pixels redrawn
// whole 60 times a second costs W × H × 4 × 60 / that of a core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  constexpr size_t Bytes = size_t{64} << 20;
  std::vector<unsigned char> from(Bytes, 1), to(Bytes, 0);
  std::vector<double> times;
  for (int i = 0; i < 31; ++i) {
    from[static_cast<size_t>(i) * 4099] = static_cast<unsigned char>(i);  // a new picture each time
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), Bytes);
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::nth_element(times.begin(), times.begin() + 15, times.end());
  // The copies' result is looked at, so that none is left out.
  volatile unsigned char kept = to[4099];
  (void)kept;
  std::printf("%.0f\n", static_cast<double>(Bytes) / times[15]);
  return 0;
}
