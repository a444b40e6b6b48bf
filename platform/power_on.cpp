// Power-on of the whole machine: the PC and the sound card in it.
#include "platform/machine.hpp"
#include "platform/pc/power_on.hpp"
#include "platform/soundkit/kit.hpp"

namespace retrace::platform {

void PowerOn() {
  ResetPc();
  kit::ResetKit();
}

}  // namespace retrace::platform
