// The run-time heap: blocks of conventional memory; a request that cannot be met ends the
// run with run-time error 203.
#pragma once

#include <cstddef>

namespace retrace {

void* GetMem(size_t size);
void FreeMem(void* block, size_t size);
// "Runtime error N" on the console, then the program ends with exit code N.
[[noreturn]] void RunError(int code);

}  // namespace retrace
