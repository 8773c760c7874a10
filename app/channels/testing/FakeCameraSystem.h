/*
 * Holds the state behind the scripted cameras. A test changes a record's fields at any point, and
 * the next query or Open sees the change, because nothing is cached.
 */
#pragma once

#include "app/channels/WebcamSeams.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Channels {

// Scripted cameras for tests.
class FakeCameraSystem final : public CameraSystem {
public:
  struct FakeCamera {
    CameraInfo info;
    // When false, the camera is left out of List and cannot be opened, but its record stays in
    // `cameras` and can be connected again.
    bool connected = true;
    bool suspended = false;
    bool openFails = false;
    std::vector<WebcamFormat> formats;
    // Set while streaming: the test delivers frames and reports the device gone.
    std::function<void(CameraFrame)> deliver;
    // Empty unless a camera is started, so a test must check it before calling.
    std::function<void()> gone;
    std::optional<WebcamFormat> startedWith;
    // Counts up over all openings and is not reset by Stop.
    int starts = 0;
  };
  std::vector<std::shared_ptr<FakeCamera>> cameras;
  std::optional<std::string> defaultId;

  std::shared_ptr<FakeCamera> Add(std::string id, std::string name, bool builtIn = false);
  std::vector<CameraInfo> List() override;
  std::optional<std::string> DefaultId() override { return defaultId; }
  bool Connected(const std::string& id) override;
  bool Suspended(const std::string& id) override;
  std::unique_ptr<Camera> Open(const std::string& id, std::string& error) override;

private:
  std::shared_ptr<FakeCamera> Find(const std::string& id);
};

} // namespace Quorvane::Channels
