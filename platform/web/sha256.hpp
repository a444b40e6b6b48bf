// SHA-256, for the capture mode's frame and audio hashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace retrace::platform {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t size);
  std::array<uint8_t, 32> Finish();

 private:
  void Block(const uint8_t* block);

  uint32_t state_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes
};

}  // namespace retrace::platform
