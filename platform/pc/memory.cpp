// Conventional memory: HeapGetMem and HeapFreeMem over one arena, first fit in paragraphs.
#include "platform/pc/memory.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "platform/machine.hpp"

namespace retrace {
namespace platform {
namespace {

// Hands out zeroed blocks from one byte vector and keeps their bookkeeping outside it, in a map
// ordered by offset. Free space is not recorded: it is whatever lies between the map's entries, so
// erasing an entry is enough to free a block and join it to its neighbours. HeapGetMem,
// HeapFreeMem and HeapBlockExtent work under heapLock, as does ResetMemory, which must run first
// because an empty arena satisfies no request.
std::mutex heapLock;
std::vector<uint8_t> arena;
std::map<size_t, size_t> heapBlocks;  // offset → size in bytes, as allocated

#if defined(__SANITIZE_ADDRESS__)
#define RETRACE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RETRACE_ASAN 1
#endif
#endif

#ifdef RETRACE_ASAN
// Under AddressSanitizer every block is followed by a poisoned paragraph, so that a read or
// write past a block's end is caught even though the blocks share one arena.
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
constexpr size_t RedZone = 16;
void Poison(void* p, size_t n) { __asan_poison_memory_region(p, n); }
void Unpoison(void* p, size_t n) { __asan_unpoison_memory_region(p, n); }
#else
constexpr size_t RedZone = 0;
void Poison(void*, size_t) {}
void Unpoison(void*, size_t) {}
#endif

// Rounds up to whole paragraphs: 1 gives 16, 16 stays 16, 17 gives 32.
size_t Paragraphs(size_t size) { return (size + 15) / 16 * 16; }
size_t Footprint(size_t size) { return Paragraphs(size) + RedZone; }

}  // namespace

void ResetMemory(size_t bytes) {
  std::lock_guard lock(heapLock);
  heapBlocks.clear();
  // The vector is about to write to or release this storage, which AddressSanitizer would report
  // while it is still poisoned.
  if (!arena.empty()) Unpoison(arena.data(), arena.size());
  arena.assign(Paragraphs(bytes), 0);
  Poison(arena.data(), arena.size());
}

bool HeapBlockExtent(const void* pointer, uint8_t** start, size_t* size) {
  std::lock_guard lock(heapLock);
  auto* p = static_cast<const uint8_t*>(pointer);
  if (arena.empty() || p < arena.data() || p >= arena.data() + arena.size()) return false;
  const size_t offset = static_cast<size_t>(p - arena.data());
  // The first block starting beyond the offset; the one before it is the only block that can
  // contain the address.
  auto it = heapBlocks.upper_bound(offset);
  if (it == heapBlocks.begin()) return false;
  --it;
  // Measured against the requested size, not the rounded one: a 20-byte block at 32 covers offsets
  // 32 to 51, and 52 is outside.
  if (offset >= it->first + it->second) return false;
  *start = &arena[it->first];
  *size = it->second;
  return true;
}

}  // namespace platform

void* HeapGetMem(size_t size) {
  using namespace platform;
  std::lock_guard lock(heapLock);
  const size_t need = Footprint(size);
  size_t at = 0;
  bool found = false;
  if (size > 0 && need <= arena.size()) {
    for (const auto& [offset, used] : heapBlocks) {
      // The map's order makes this the gap before the next block. Without a red zone, a 20-byte
      // block at 0 moves `at` to 32; if the next starts at 64, a request of up to 32 bytes fits
      // between them.
      if (offset - at >= need) break;
      at = offset + Footprint(used);
    }
    found = arena.size() - at >= need;
  }
  if (!found) {
    CurrentObserver().Trace("GetMem " + std::to_string(size) + " failed");
    return nullptr;
  }
  heapBlocks[at] = size;
  // Only the requested bytes are opened, so the unused tail of the last paragraph stays poisoned.
  Unpoison(&arena[at], size);
  std::memset(&arena[at], 0, size);
  CurrentObserver().Trace("GetMem " + std::to_string(size));
  return &arena[at];
}

void HeapFreeMem(void* block, size_t size) {
  using namespace platform;
  std::lock_guard lock(heapLock);
  auto* p = static_cast<uint8_t*>(block);
  if (arena.empty() || p < arena.data() || p >= arena.data() + arena.size()) return;
  // Only a block's exact start frees it; other addresses are ignored. The length comes from the
  // map, and the caller's size is used just for the trace.
  auto it = heapBlocks.find(static_cast<size_t>(p - arena.data()));
  if (it == heapBlocks.end()) return;
  Poison(p, it->second);
  heapBlocks.erase(it);
  CurrentObserver().Trace("FreeMem " + std::to_string(size));
}

}  // namespace retrace
