// What the server sends the far side's presenters: type-19 reports and type-17 responses.
#include "usbserver/BotPresenter.h"
#include "usbserver/InterruptPresenter.h"

#include <cstddef>
#include <cstdint>

// Feeds one input to two presenters in turn, both built anew on each call, so no presenter state
// carries over to the next input. The return value is 0 whatever the input; a failure shows as a
// crash or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quorvane::Usb;
  // Static, so the vector is built once and shared by later inputs.
  static const std::vector<uint8_t> config = {9, 2, 32, 0, 1, 1,    0, 0x80, 50, 9,    4,
                                              0, 0, 2,  8, 6, 0x50, 0, 7,    5,  0x81, 2,
                                              0, 2, 0,  7, 5, 0x02, 2, 0,    2,  0};
  QuorvaneUsbInterruptPresenter interrupts(4, 8, [] { return 0u; });
  interrupts.SetDevice(1, true);
  QuorvaneUsbInterruptPresenter::Actions actions;
  interrupts.OnGuestUrb(1, 0x81, 1, 8, actions);
  interrupts.OnReport(data, size, actions);
  QuorvaneUsbBotPresenter bot(7);
  bot.SetDevice(1, config, true, true);
  (void)bot.OnBotResponse(data, size);
  return 0;
}
