// The run-time heap over the machine's conventional memory.
#include "runtime/heap.hpp"

#include <string>

#include "platform/pc.hpp"

namespace retrace {

void* GetMem(size_t size) {
  void* block = HeapGetMem(size);
  if (!block) RunError(203);
  return block;
}

void FreeMem(void* block, size_t size) { HeapFreeMem(block, size); }

void RunError(int code) {
  ConsoleWrite("Runtime error " + std::to_string(code) + "\r\n");
  ExitProgram(code);
}

}  // namespace retrace
