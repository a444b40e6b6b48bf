// The coprocessor's sine and cosine (FSIN, FCOS) of an extended-precision argument, evaluated
// in integer arithmetic so that every host gets the same bits: the host libraries' sinl and
// cosl differ in their last places (glibc, mingw-w64's run-time), and WebAssembly has no x87.
//
// The argument is taken exactly into a fixed-point number with 124 fraction bits, reduced by a
// 124-bit π/2 to |r| <= π/4, and the series of sin r and cos r are summed in the same format;
// the result is rounded to a 64-bit significand (to nearest, ties to even). The error before
// that rounding is a few units of 2^-124: far below what the show keeps of these values
// (single-precision tables, a truncated product).
#include <cmath>
#include <cstdint>

#include "platform/pc.hpp"

namespace retrace {
namespace {

__extension__ typedef unsigned __int128 u128;  // GCC and Clang on every host we build for
constexpr int Fraction = 124;
constexpr u128 One = u128{1} << Fraction;
// π/2 × 2^124, truncated (the next hex digit is 2).
constexpr u128 HalfPi = (u128{0x1921FB54442D1846ull} << 64) | u128{0x9898CC51701B839Aull};

// (x × y) >> 124, rounded half up; x, y < 2^126.
u128 Multiply(u128 x, u128 y) {
  const uint64_t x0 = static_cast<uint64_t>(x), x1 = static_cast<uint64_t>(x >> 64);
  const uint64_t y0 = static_cast<uint64_t>(y), y1 = static_cast<uint64_t>(y >> 64);
  const u128 p00 = u128{x0} * y0, p01 = u128{x0} * y1, p10 = u128{x1} * y0, p11 = u128{x1} * y1;
  const u128 mid = (p00 >> 64) + static_cast<uint64_t>(p01) + static_cast<uint64_t>(p10);
  const u128 low = static_cast<uint64_t>(p00) | (mid << 64);
  const u128 high = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
  return ((high << (128 - Fraction)) | (low >> Fraction)) + ((low >> (Fraction - 1)) & 1);
}

// sin r and cos r for 0 <= r <= π/4 (fixed point).
void SeriesOf(u128 r, u128& sine, u128& cosine) {
  const u128 r2 = Multiply(r, r);
  u128 term = r, sum = r;
  for (unsigned n = 1; term != 0; ++n) {
    term = Multiply(term, r2) / ((2 * n) * (2 * n + 1));
    sum = n % 2 ? sum - term : sum + term;
  }
  sine = sum;
  term = One;
  sum = One;
  for (unsigned n = 1; term != 0; ++n) {
    term = Multiply(term, r2) / ((2 * n - 1) * (2 * n));
    sum = n % 2 ? sum - term : sum + term;
  }
  cosine = sum;
}

// A fixed-point magnitude as an extended-precision value with the given sign.
long double ToExtended(u128 magnitude, bool negative) {
  if (magnitude == 0) return 0.0L;
  int top = 127;
  while (!((magnitude >> top) & 1)) --top;
  int shift = top > 63 ? top - 63 : 0;
  u128 q = magnitude >> shift;
  if (shift > 0) {
    const u128 rest = magnitude & ((u128{1} << shift) - 1), half = u128{1} << (shift - 1);
    if (rest > half || (rest == half && (q & 1))) ++q;
    if (q >> 64) {
      q >>= 1;
      ++shift;
    }
  }
  const long double value = std::ldexp(static_cast<long double>(static_cast<uint64_t>(q)), shift - Fraction);
  return negative ? -value : value;
}

// Both results for one argument; false when |a| is outside what the fixed point holds.
bool SineAndCosine(long double a, long double& sine, long double& cosine) {
  const bool negative = std::signbit(a);
  const long double magnitude = std::fabs(a);
  if (!(magnitude < 8.0L)) return false;
  // sin a rounds to a and cos a to 1 below 2^-33 (a²/2 is under half a unit of 1's last place).
  if (magnitude < 0x1p-33L) {
    sine = a;
    cosine = 1.0L;
    return true;
  }
  int exponent = 0;
  const long double fraction = std::frexp(magnitude, &exponent);  // a = fraction × 2^exponent
  const auto significand = static_cast<uint64_t>(std::ldexp(fraction, 64));
  const int shift = exponent + Fraction - 64;  // 27 ... 63
  const u128 x = u128{significand} << shift;
  u128 quadrant = x / HalfPi;
  u128 r = x - quadrant * HalfPi;
  bool rNegative = false;
  if (r > HalfPi / 2) {
    r = HalfPi - r;
    rNegative = true;
    ++quadrant;
  }
  u128 s = 0, c = 0;
  SeriesOf(r, s, c);
  // sin(kπ/2 + r) and cos(kπ/2 + r) from sin r and cos r; r's sign flips sin r.
  const bool sNegative = rNegative;
  switch (static_cast<unsigned>(quadrant % 4)) {
    case 0: sine = ToExtended(s, sNegative); cosine = ToExtended(c, false); break;
    case 1: sine = ToExtended(c, false); cosine = ToExtended(s, !sNegative); break;
    case 2: sine = ToExtended(s, !sNegative); cosine = ToExtended(c, true); break;
    default: sine = ToExtended(c, true); cosine = ToExtended(s, sNegative); break;
  }
  if (negative) sine = -sine;
  return true;
}

}  // namespace

long double CoprocessorSine(long double a) {
  long double s = 0, c = 0;
  if (!SineAndCosine(a, s, c)) return Extended(std::sin(a));
  return s;
}

long double CoprocessorCosine(long double a) {
  long double s = 0, c = 0;
  if (!SineAndCosine(a, s, c)) return Extended(std::cos(a));
  return c;
}

}  // namespace retrace
