// The show's side of the sound kit: the setup screen, the kit's start and the module made
// playable; the reverse at shutdown.
#include "music/sound.hpp"

#include "music/module_image.hpp"
#include "platform/pc.hpp"

namespace retrace {

uint16_t FrameTicks = 0;
uint8_t* Module = nullptr;
PlayerInfo* PlayerInfoRef = nullptr;

void SoundCheck(uint16_t code) {
  if (code != soundOk) SoundError(code);
}

void SetUpSound() {
  SetVideoMode(Mode13h);
  SyncMeasureRate(&FrameTicks);  // measured while mode 13h is on; the result code is not looked at
  SetVideoMode(Mode3);
  SoundCheck(SoundSetDefaults());
  SoundNoEms = 1;
  SoundConfigure();  // confirmed or left with Esc, the run goes on
  SoundCheck(SoundInit());
  // The stored image is copied to writable conventional memory, where the load makes it a module.
  CopyModuleImage();
  Module = ModuleImageLoad(ModuleImage, &S3mPlayer);
}

void ShutDownSound() {
  SoundCheck(SyncStop());
  SoundCheck(SongStop(Module));
  PlayerInfoRef = nullptr;  // the kit has given the status block back
  ModuleImageRelease(Module);
  SoundCheck(SoundClose());
  FreeModuleImage();
  Module = nullptr;
}

uint16_t SongPosition() { return PlayerInfoRef ? PlayerInfoRef->Position : 0; }

uint16_t SongRow() { return PlayerInfoRef ? PlayerInfoRef->Row : 0; }

}  // namespace retrace
