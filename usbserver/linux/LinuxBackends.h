#pragma once
// The Linux capture back-ends on libusb-1.0: LibusbBackend for an ordinary user (only devices
// that no kernel driver or process holds) and, as root, LibusbCaptureBackend, which detaches
// kernel drivers at Open and gives them back at Close.
//
// Threads: one libusb event thread per process, shared by every back-end object. SubmitUrb may
// run on many threads at once (it submits and waits); AbortAll cancels what is in flight from
// any thread. Open, Close and Enumerate run while no transfer runs. A guest's SET_CONFIGURATION
// or SET_INTERFACE runs on a transfer thread while others transfer: configMutex_ holds the
// configuration, its claims and alternate settings still while one rebuilds them. A transfer
// looks up its pipe and is submitted in one hold of mutex_, and a SET_INTERFACE cancels the
// interface's transfers and takes its pipes away in one hold, so no transfer reaches the device
// on a pipe of a setting that was replaced. Lock order: configMutex_ before mutex_; mutex_ is a
// leaf and is never held while waiting for a transfer.

#include "platform/core/Mutex.h"
#include "usbserver/UsbBackend.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct libusb_device_handle;
struct libusb_transfer;

namespace Quorvane::Usb {

class LibusbContext;

struct LibusbOptions {
  std::string sysfsRoot = "/sys";
  bool capture = false; // detach kernel drivers (root)
  // For tests: runs on a bulk or interrupt transfer's thread just before its pipe is looked up
  // and it is submitted, so a test can change the setting in force at that point.
  std::function<void(const UsbTransfer&)> beforeSubmit;
};

struct LibusbCompletion;

class LibusbBackend : public IUsbBackend {
public:
  using Options = LibusbOptions;
  explicit LibusbBackend(Options options = Options());
  ~LibusbBackend() override;

  bool Enumerate(std::vector<UsbDeviceEntry>& out) override;
  bool Open(const std::string& id) override;
  void Close() override;
  bool IsOpen() const override;
  bool GetDeviceInfo(uint8_t& speed, std::vector<uint8_t>& dd, std::vector<uint8_t>& cd) override;
  bool SubmitUrb(const UsbTransfer& t, const uint8_t* out, uint32_t outLength, uint32_t& status,
                 uint32_t& actual, std::vector<uint8_t>& in) override;
  void AbortAll() override;
  bool LastOpenRefusedExclusive() const override { return refusedExclusive_; }
  std::string LastOpenRefusedBy() const override { return refusedBy_; }
  bool GetSerial(std::string& serial) const override;
  bool DevicePresent() override;
  const char* PlatformName() const override;

  // For tests: interfaces whose kernel driver this object detached and will give back.
  std::vector<int> DetachedInterfaces() const;

  struct Pipe {
    int interfaceNumber = -1;
    uint8_t type = 0;
  };

private:
  bool OpenInterfaces() QV_REQUIRES(configMutex_);
  // Gives up the claims; reattach also hands the taken interfaces back to their drivers.
  void ReleaseInterfaces(bool reattach) QV_REQUIRES(configMutex_);
  uint32_t Reconfigure(uint8_t value) QV_REQUIRES(configMutex_);
  uint32_t SelectAlternate(uint8_t interfaceNumber, uint8_t altSetting) QV_REQUIRES(configMutex_);
  void MapPipesLocked(int interfaceNumber, int altSetting) QV_REQUIRES(mutex_);
  bool HandleStandardRequest(const UsbTransfer& t, uint32_t& status);
  uint32_t RunTransfer(libusb_transfer* transfer);
  uint32_t SubmitAndWait(libusb_transfer* transfer);
  // A bulk or interrupt transfer on the pipe of the setting in force; buffer is its data.
  uint32_t SubmitOnPipe(libusb_transfer* transfer, const UsbTransfer& t,
                        std::vector<uint8_t>& buffer);
  uint32_t SubmitLocked(libusb_transfer* transfer, LibusbCompletion& done) QV_REQUIRES(mutex_);
  uint32_t WaitDone(libusb_transfer* transfer, LibusbCompletion& done);
  void Refuse(bool exclusive, std::string by);

  Options options_;
  std::shared_ptr<LibusbContext> context_;
  libusb_device_handle* handle_ = nullptr;
  std::string sysName_;
  std::vector<uint8_t> deviceDescriptor_;
  std::vector<uint8_t> configDescriptor_;
  std::vector<uint8_t> rawDescriptors_; // the sysfs file: device and every configuration
  uint8_t speed_ = 0;
  Platform::Mutex configMutex_ QV_ACQUIRED_BEFORE(mutex_); // also guards configDescriptor_
  uint8_t configurationValue_ QV_GUARDED_BY(configMutex_) = 0;
  std::vector<int> claimed_ QV_GUARDED_BY(configMutex_);
  // Interface number to the alternate setting in force; changed under configMutex_ too.
  std::map<int, int> altSettings_ QV_GUARDED_BY(mutex_);
  std::vector<int> detached_;
  bool refusedExclusive_ = false;
  std::string refusedBy_;
  std::string serial_;
  bool serialTrusted_ = false;
  std::atomic<bool> noDeviceSeen_{false};
  mutable Platform::Mutex mutex_; // leaf lock
  Platform::CondVar drained_;     // inFlight_ became empty
  std::map<uint8_t, Pipe> pipes_ QV_GUARDED_BY(mutex_);
  std::set<libusb_transfer*> inFlight_ QV_GUARDED_BY(mutex_);
  // One log line per unknown endpoint per mapping.
  std::set<uint8_t> missingPipesLogged_ QV_GUARDED_BY(mutex_);
};

// Status of a finished libusb transfer (or a submit error) as a URB status code.
uint32_t UrbStatusFromLibusb(int transferStatus);
uint32_t UrbStatusFromLibusbError(int error);

// LibusbBackend with capture on when the effective user is root.
std::unique_ptr<IUsbBackend> CreateLinuxBackend(const std::string& sysfsRoot = "/sys");

} // namespace Quorvane::Usb

namespace Quorvane::Usb {
class LibusbCaptureBackend final : public LibusbBackend {
public:
  explicit LibusbCaptureBackend(std::string sysfsRoot = "/sys")
      : LibusbBackend(Options{std::move(sysfsRoot), true, {}}) {}
};
} // namespace Quorvane::Usb
