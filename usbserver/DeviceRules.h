#pragma once
// The sharing policy (auto-share, prompt, never), the root capture rules and the device list JSON.

#include "usbserver/UsbBackend.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane::Usb {

struct QuorvaneUsbInterfaceClass {
  uint8_t bInterfaceClass = 0;
  uint8_t bInterfaceSubClass = 0;
  uint8_t bInterfaceProtocol = 0;
};

struct QuorvaneUsbDeviceFacts {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint8_t deviceClass = 0;
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  std::vector<QuorvaneUsbInterfaceClass> interfaces;
  bool hub = false;
  bool systemDisk = false;
  bool builtIn = false;
  bool vendorClassAutoShare = false;
  bool networkAdapter = false;
  bool keepHidLocal = false;
  bool hidAutoShare = false;
};

enum QuorvaneUsbTier : int { kTierAutoShare = 0, kTierPrompt = 1, kTierNever = 2 };

int QuorvaneUsbPolicyRefusal(const QuorvaneUsbDeviceFacts& facts);
int QuorvaneUsbPolicyTier(const QuorvaneUsbDeviceFacts& facts);
std::vector<QuorvaneUsbInterfaceClass> QuorvaneUsbPolicyInterfaces(const uint8_t* config,
                                                                   size_t length);
bool QuorvaneUsbIsCreativeInputDevice(uint16_t vendorId, uint16_t productId);
const char* QuorvaneUsbRefusalText(int code);
const char* QuorvaneUsbTierText(int tier);

namespace DeviceRules {
bool ConfigHasInterfaceClass(const uint8_t* config, size_t length, uint8_t interfaceClass);
bool PortStatusIsBuiltIn(uint32_t portStatus);
void ApplyDevicePolicy(UsbDeviceEntry& entry, const uint8_t* config, size_t length);
void ApplyDevicePolicy(UsbDeviceEntry& entry, const uint8_t* config, size_t length,
                       const QuorvaneUsbDeviceFacts& given);
void ApplyRootCaptureRules(UsbDeviceEntry& entry);
// The device list as the daemon answers it and --enumerate prints it. Descriptions and serials
// come from the devices' own string descriptors and need not be UTF-8: the text form replaces
// what is not, so one hostile device cannot spoil the list.
nlohmann::ordered_json DeviceJson(const UsbDeviceEntry& entry);
nlohmann::json DevicesJson(const std::vector<UsbDeviceEntry>& entries);
std::string DevicesText(const std::vector<UsbDeviceEntry>& entries);
} // namespace DeviceRules

} // namespace Quorvane::Usb
