// DOS services and the run-time's exit: time of day, own path, coprocessor, exit procedures.
#include "platform/pc/dos.hpp"

#include <cfloat>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/host/own_file.hpp"
#include "platform/host/time_of_day.hpp"
#include "platform/machine.hpp"
#include "platform/pc/ports.hpp"

namespace retrace {
namespace platform {
namespace {

// Carries a program from its start to its exit code. RunProgram calls the program, and ExitProgram
// runs the registered procedures, flushes waiting palette entries, tells the back end and throws
// the ProgramEnd that RunProgram catches. The list of procedures is the state these share, and
// ResetDos empties it. The remaining functions answer queries from the host, the back end or the
// observer.
std::vector<ExitProcedure> exitProcedures;

}  // namespace

void ResetDos() { exitProcedures.clear(); }

TimeOfDay HostTimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const std::tm local = LocalTime(seconds);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The last field is in hundredths of a second: 987 ms gives 98.
  return TimeOfDay{static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
                   static_cast<uint8_t>(local.tm_sec), static_cast<uint8_t>(ms / 10)};
}

}  // namespace platform

void ReportProblem(std::string_view line) { platform::CurrentBackend().Problem(line); }

TimeOfDay GetTimeOfDay() { return platform::CurrentBackend().Time(); }

std::string OwnProgramPath() { return platform::OwnExecutablePath(); }

// A program that simply returns still goes through ExitProgram(0), so both endings arrive at the
// catch. Other exceptions pass through.
int platform::RunProgram(void (*program)()) {
  try {
    program();
    ExitProgram(0);
  } catch (const platform::ProgramEnd& end) {
    return end.code;
  }
}

bool CoprocessorPresent() { return platform::CurrentObserver().Coprocessor(); }

long double Extended(long double value) {
#if LDBL_MANT_DIG > 64
  if (value == 0 || !std::isfinite(value)) return value;
  int exponent = 0;
  // Scaled by 2^64, the fraction's integer part holds exactly 64 significant bits, so nearbyint
  // drops the rest.
  const long double fraction = std::frexp(value, &exponent);  // 0.5 <= |fraction| < 1
  return std::ldexp(std::nearbyint(std::ldexp(fraction, 64)), exponent - 64);
#else
  return value;
#endif
}

void AddExitProcedure(ExitProcedure procedure) { platform::exitProcedures.push_back(procedure); }

void ExitProgram(int code) {
  while (!platform::exitProcedures.empty()) {
    ExitProcedure procedure = platform::exitProcedures.back();
    // Taken off before it runs, so a procedure that itself calls ExitProgram goes on to the
    // remaining ones instead of being started again.
    platform::exitProcedures.pop_back();
    procedure();
  }
  platform::FlushDacWrites();
  platform::CurrentBackend().ProgramEnding(code);
  throw platform::ProgramEnd{code};
}

}  // namespace retrace
