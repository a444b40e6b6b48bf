// The builders' own trigonometry. One Taylor series on -pi/2..pi/2 in plain double operations
// (floor and fmod are exact), so no result depends on the C library; with -ffp-contract=off
// every compiler gives the same bits.
#pragma once

#include <cmath>

namespace builder {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 6.28318530717958647692;
constexpr double kHalfPi = 1.57079632679489661923;

// Sine of x, for x in -pi/2..pi/2.
inline double SineOfReduced(double x) {
    const double x2 = x * x;
    double term = x;
    double sum = x;
    for (int n = 1; n <= 12; ++n) {
        term = -term * x2 / static_cast<double>((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}

// Sine of an angle in radians.
inline double Sine(double x) {
    const double turns = std::floor(x / kTwoPi + 0.5);
    double r = x - turns * kTwoPi;  // -pi .. pi
    if (r > kHalfPi) {
        r = kPi - r;
    } else if (r < -kHalfPi) {
        r = -kPi - r;
    }
    return SineOfReduced(r);
}

inline double Cosine(double x) { return Sine(x + kHalfPi); }

inline double Tangent(double x) { return Sine(x) / Cosine(x); }

// Sine of an angle in degrees, reduced exactly to -90..90 first.
inline double SinDeg(double degrees) {
    double d = std::fmod(degrees, 360.0);  // exact
    if (d > 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
    if (d > 90.0) d = 180.0 - d;
    if (d < -90.0) d = -180.0 - d;
    return SineOfReduced(d * (kPi / 180.0));
}

inline double CosDeg(double degrees) { return SinDeg(90.0 - degrees); }

}  // namespace builder
