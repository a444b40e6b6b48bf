#include "render/tables.hpp"

#include <cmath>

#include "platform/pc.hpp"

namespace retrace {

int16_t WobbleTable[401] = {};
float SineTable[361] = {};
float CosineTable[361] = {};

namespace {

// π with a 64-bit significand, as the coprocessor holds it (3.14159265358979323851...), written
// in hexadecimal so that it is this value whatever the host's long double.
constexpr long double Pi = 0xc.90fdaa22168c235p-2L;

}  // namespace

void BuildSineTables() {
  for (int d = 0; d <= 360; ++d) {
    // Evaluated in extended precision, each step rounded as the coprocessor rounds it: d exactly,
    // π extended, 180 as a single-precision constant.
    const long double a = Extended(Extended(static_cast<long double>(d) * Pi) / static_cast<long double>(180.0f));
    SineTable[d] = static_cast<float>(CoprocessorSine(a));
    CosineTable[d] = static_cast<float>(CoprocessorCosine(a));
  }
}

void BuildWobbleTable() {
  for (int i = 1; i <= 400; ++i) {
    const long double a = Extended(Extended(static_cast<long double>(i) * Pi) / static_cast<long double>(200.0f));
    const long double v = Extended(CoprocessorSine(a) * static_cast<long double>(30.0f));
    WobbleTable[i] = static_cast<int16_t>(v);  // truncated toward zero
  }
}

}  // namespace retrace
