/*
 * Plays cameras from records that the test and the system share. Open wraps a record in a
 * ScriptedCamera, whose Start puts the caller's handlers into the record; the test then calls them
 * to deliver frames or to report the device gone. Stop empties them again.
 */
#include "app/channels/testing/FakeCameraSystem.h"

namespace Quorvane::Channels {

namespace {

class ScriptedCamera final : public Camera {
public:
  explicit ScriptedCamera(std::shared_ptr<FakeCameraSystem::FakeCamera> camera)
      : camera_(std::move(camera)) {}
  // Dropping the camera also clears the handlers, so the record keeps no callback into a capture
  // that has ended.
  ~ScriptedCamera() override { Stop(); }
  std::vector<WebcamFormat> Formats() override { return camera_->formats; }
  bool Start(const WebcamFormat& format, std::function<void(CameraFrame)> frame,
             std::function<void()> gone, std::string&) override {
    ++camera_->starts;
    camera_->startedWith = format;
    camera_->deliver = std::move(frame);
    camera_->gone = std::move(gone);
    return true;
  }
  void Stop() override {
    camera_->deliver = nullptr;
    camera_->gone = nullptr;
  }

private:
  // Shared, so the test can still read `starts` and `startedWith` after the camera is destroyed.
  std::shared_ptr<FakeCameraSystem::FakeCamera> camera_;
};

} // namespace

std::shared_ptr<FakeCameraSystem::FakeCamera>
FakeCameraSystem::Add(std::string id, std::string name, bool builtIn) {
  auto camera = std::make_shared<FakeCamera>();
  camera->info = {std::move(id), std::move(name), builtIn};
  // Each new camera offers these two formats until the test changes the record's list.
  camera->formats = {{WebcamFormat::Pixel::yuyv, 1280, 720, {{5, 30}}},
                     {WebcamFormat::Pixel::mjpeg, 1920, 1080, {{30, 30}}}};
  cameras.push_back(camera);
  return camera;
}

std::shared_ptr<FakeCameraSystem::FakeCamera> FakeCameraSystem::Find(const std::string& id) {
  for (auto& c : cameras)
    if (c->info.id == id)
      return c;
  return nullptr;
}

std::vector<CameraInfo> FakeCameraSystem::List() {
  std::vector<CameraInfo> out;
  for (auto& c : cameras)
    if (c->connected)
      out.push_back(c->info);
  return out;
}

bool FakeCameraSystem::Connected(const std::string& id) {
  auto c = Find(id);
  // An unknown id counts as not connected.
  return c && c->connected;
}

bool FakeCameraSystem::Suspended(const std::string& id) {
  auto c = Find(id);
  return c && c->suspended;
}

std::unique_ptr<Camera> FakeCameraSystem::Open(const std::string& id, std::string& error) {
  auto c = Find(id);
  // The null check must come first, since the other two read the record.
  if (!c || c->openFails || !c->connected) {
    error = "No such device";
    return nullptr;
  }
  return std::make_unique<ScriptedCamera>(c);
}

} // namespace Quorvane::Channels
