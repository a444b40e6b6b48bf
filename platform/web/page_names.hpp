// The numbers the web back end and the page's scripts exchange, named once here: the build
// writes every `constexpr int Name = value;` line of this file into the page's names.js as
// `const Name = value;`, bundled ahead of the other scripts.
#pragma once

namespace retrace::platform {

// The page's phase, as the back end sets it (Module.retrace.phase).
constexpr int PagePhaseNone = 0;    // before the program runs
constexpr int PagePhaseSetup = 1;   // the setup screen waits for its keys: a tap is Enter
constexpr int PagePhaseShow = 2;    // the sound is open and the show runs
constexpr int PagePhaseEnded = 3;   // the program has ended; its last screen stays

// The state of the page's sound output (Module.retrace.audio.state).
constexpr int AudioClosed = 0;
constexpr int AudioStarting = 1;  // the worklet's module loads
constexpr int AudioRunning = 2;
constexpr int AudioFailed = 3;

}  // namespace retrace::platform
