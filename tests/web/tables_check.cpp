// The lookup tables as the WebAssembly build computes them (long double is quad precision
// there): the entries that are zero in theory must hold the coprocessor's residues, the same
// bits as on the desktop (tests/render_test.cpp pins them there), and the telling values must
// be exact. Run with node; the exit code is the number of wrong entries.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "render/tables.hpp"

int main() {
  using namespace retrace;
  BuildSineTables();
  BuildWobbleTable();
  struct Case {
    const char* name;
    const float* entry;
    uint32_t bits;
  } cases[] = {
      {"cos 90", &CosineTable[90], 0x9EECE676u},  {"sin 180", &SineTable[180], 0x9F6CE676u},
      {"cos 270", &CosineTable[270], 0x2058D66Cu}, {"sin 360", &SineTable[360], 0x1FECE676u},
      {"sin 0", &SineTable[0], 0x00000000u},       {"sin 30", &SineTable[30], 0x3F000000u},
      {"sin 90", &SineTable[90], 0x3F800000u},     {"cos 180", &CosineTable[180], 0xBF800000u},
  };
  int wrong = 0;
  for (const Case& c : cases) {
    uint32_t bits = 0;
    std::memcpy(&bits, c.entry, 4);
    if (bits != c.bits) {
      std::printf("%s: %08x, expected %08x\n", c.name, bits, c.bits);
      ++wrong;
    }
  }
  // Wobble rows that tell (one period of 30 sin, truncated toward zero).
  const int rows[][2] = {{1, 0}, {3, 1}, {10, 4}, {25, 11}, {50, 21}, {99, 29}, {100, 30},
                         {150, 21}, {200, 0}, {250, -21}, {300, -30}, {398, 0}, {400, 0}};
  for (const auto& r : rows)
    if (WobbleTable[r[0]] != r[1]) {
      std::printf("WobbleTable[%d] = %d, expected %d\n", r[0], WobbleTable[r[0]], r[1]);
      ++wrong;
    }
  std::printf("%d passed, %d failed\n", static_cast<int>(std::size(cases) + std::size(rows)) - wrong, wrong);
  return wrong;
}
