// Fuzzes the module image load and the kit's playback of its result: whatever bytes the image
// holds, the run ends normally or through the kit's error exit, never out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/program.hpp"
#include "music/module_image.hpp"
#include "platform/headless/headless.hpp"
#include "platform/pc.hpp"
#include "platform/soundkit.hpp"
#include "runtime/heap.hpp"

namespace {

const uint8_t* input = nullptr;
size_t inputSize = 0;

void Body() {
  if (retrace::SoundSetDefaults() || retrace::SoundInit()) return;
  retrace::ModuleImageSize = inputSize;
  retrace::ModuleImage = static_cast<uint8_t*>(retrace::GetMem(inputSize));
  std::memcpy(retrace::ModuleImage, input, inputSize);
  uint8_t* module = retrace::ModuleImageLoad(retrace::ModuleImage, &retrace::S3mPlayer);
  if (uint16_t code = retrace::SongPlay(module, 0)) retrace::SoundError(code);
  retrace::PlayerInfo* info = nullptr;
  for (int tick = 0; tick < 8; ++tick) {
    retrace::WaitForInterrupt();
    retrace::SongInfo(&info);
  }
  retrace::SongStop(module);
  retrace::ModuleImageRelease(module);
  retrace::SoundClose();
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65535) return 0;
  input = data;
  inputSize = size;
  retrace::platform::HeadlessOptions options;
  options.echoStdout = false;
  options.time = retrace::TimeOfDay{12, 0, 0, 0};
  retrace::platform::RunHeadless(options, [] { Body(); });
  return 0;
}
