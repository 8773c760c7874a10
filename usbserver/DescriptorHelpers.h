#pragma once
// Stateless walks over raw configuration descriptors and the setup packets of mass-storage reset
// recovery. Every function works on copies and applies a whole result or none.

#include <cstdint>
#include <optional>
#include <vector>

namespace Quorvane::Usb {

struct QuorvaneUsbBotInterface {
  uint8_t interfaceNumber = 0;
  uint8_t bulkIn = 0;
  uint8_t bulkOut = 0;
  bool operator==(const QuorvaneUsbBotInterface&) const = default;
};

std::vector<QuorvaneUsbBotInterface>
QuorvaneUsbFindBotInterfaces(const std::vector<uint8_t>& config);
std::optional<QuorvaneUsbBotInterface>
QuorvaneUsbBotInterfaceForCbw(const std::vector<QuorvaneUsbBotInterface>& interfaces,
                              uint8_t endpoint, const uint8_t* data, size_t length);
// True when some interface of the configuration, in any of its alternate settings, has an
// endpoint with this address and transfer type (bmAttributes & 3).
bool QuorvaneUsbConfigHasEndpoint(const std::vector<uint8_t>& config, uint8_t address,
                                  uint8_t type);
// The largest wMaxPacketSize (its packet-size bits) of the endpoint with this address in any
// interface or alternate setting of the configuration; 0 when it has none.
uint16_t QuorvaneUsbEndpointMaxPacket(const std::vector<uint8_t>& config, uint8_t address);
void QuorvaneUsbBotResetSetup(uint8_t interfaceNumber, uint8_t setup[8]);
void QuorvaneUsbClearHaltSetup(uint8_t endpoint, uint8_t setup[8]);
bool QuorvaneUsbStripUasAlternates(std::vector<uint8_t>& config);
bool QuorvaneUsbDowngradeToHighSpeed(std::vector<uint8_t>& device, std::vector<uint8_t>& config);

} // namespace Quorvane::Usb
