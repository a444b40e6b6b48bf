// The program run: everything between the DOS prompt and the return to it, in order.
#include "app/program.hpp"

#include <string>

#include "app/frame_pacing.hpp"
#include "app/keyboard.hpp"
#include "app/sequencer.hpp"
#include "music/sound.hpp"
#include "platform/pc.hpp"
#include "platform/soundkit.hpp"
#include "render/pages.hpp"
#include "render/tables.hpp"
#include "runtime/heap.hpp"
#include "runtime/random.hpp"
#include "scenes/dot_object.hpp"
#include "scenes/line_web.hpp"

namespace retrace {

namespace {

// The nine credit lines, code page 437 (84h is ä, 07h the bell).
const char* const CreditLines[9] = {
    "\"KRO!\" -Kuutamokala joka repii kappaleiksi kun k\x84y Marjukallaprkl",
    "kuutamo@bbs.test                     - kodeksiiiih ",
    " ... \"to boldly rotate ankka there where ankka has already been\" ",
    "sointu@x.test                        - musiikitthhh",
    " ... \"<t\x84nne tulee jotain>\"",
    "Pikselipeikko of Hallat              - graafinen osaaminen",
    " ... \"\"",
    "",
    "minimalistic greetspart:\x07 error while using brains.",
};

}  // namespace

// An empty entry of CreditLines still gets its CR LF and so prints as a blank row.
void ShowCredits() {
  for (const char* line : CreditLines) ConsoleWrite(std::string(line) + "\r\n");
}

void ObtainBuffers() {
  LineWeb = static_cast<LineNode*>(GetMem(LineNodeCount * sizeof(LineNode)));
  DotObject = static_cast<Vertex*>(GetMem(DotObjectBytes));
  RotatedObject = static_cast<Vertex*>(GetMem(DotObjectBytes));
  AllocatePages();
  LoadDotObject();
  BuildSineTables();
}

void PrepareScenes() {
  BuildWobbleTable();
  BuildBackdrop();
  InitLineWeb();
}

// FreeMem is handed the same byte counts that ObtainBuffers asked GetMem for, so a size changed
// there must change here as well.
void ReleaseBuffers() {
  ReleasePages();
  FreeMem(LineWeb, LineNodeCount * sizeof(LineNode));
  FreeMem(DotObject, DotObjectBytes);
  FreeMem(RotatedObject, DotObjectBytes);
  // Cleared so that no pointer keeps the address of a block already given back.
  LineWeb = nullptr;
  DotObject = RotatedObject = nullptr;
}

void ProgramMain() {
  // Run-time start.
  if (!CoprocessorPresent()) {
    ConsoleWrite("Numeric co-processor required\r\n");
    ExitProgram(255);
  }
  // Registered before KeyboardInstall, so that an exit at any later point finds the procedure that
  // puts the old vector back.
  KeyboardUnitStart();

  Randomize();
  ObtainBuffers();
  SetUpSound();
  KeyboardInstall();
  BuildPalette();
  SetVideoMode(Mode13h);
  SoundCheck(SongPlay(Module, 0));
  // Must run before RunScenes: WaitFrame returns only after OnFrameTick has moved FrameCounter, so
  // without this timer the first frame would wait forever.
  SoundCheck(SyncStart(FrameTicks, &OnFrameTick, nullptr, nullptr));
  // Comes after SetVideoMode because a mode set loads the default colours, and after BuildPalette
  // because it reads Palette.
  SetPaletteScaled(63, Palette);
  PrepareScenes();
  // Fetches the song's status once before the first scene; from then on FinishFrame does so after
  // each presented frame.
  SongInfo(&PlayerInfoRef);
  RunScenes();

  // Shutdown.
  KeyboardRestore();
  ShutDownSound();
  ReleaseBuffers();
  // Back to text mode before ShowCredits, so that the credits land on a text screen and stay there
  // when the program ends.
  SetVideoMode(Mode3);
  ShowCredits();
  ExitProgram(0);
}

}  // namespace retrace
