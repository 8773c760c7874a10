#pragma once
// The plain stream window: one top-level window of the application holding the main stream view.
// It is the session controller's view owner (monitor 0's pictures reach the view's renderer
// through a counting sink) and the surface the shell raises, and it counts what the run saw:
// pictures decoded, superseded and presented, and when the first one reached the screen. On
// request it writes a PNG of the view, read back from the drawable after a paint.
//
// Until the product window exists beside it, this is the application's one window: the shell's
// "order out" leaves it on screen, since hiding it would leave nothing to show or close.
//
// Threads: main thread only, except the counting sink (decode lanes, atomics).

#include "app/shell/ShellServices.h"
#include "app/stream/SessionSeams.h"
#include "app/stream/StreamManager.h"
#include "app/stream/StreamView.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace Quorvane::Entry {

struct RunFigures {
  uint64_t decoded = 0;                    // pictures handed to the view's renderer
  uint64_t superseded = 0;                 // replaced before they were drawn
  uint64_t presented = 0;                  // drawn
  std::optional<double> firstFrameSeconds; // after the window was made
};

class StreamWindow final : public Stream::StreamViewOwner,
                           public Stream::SessionServices,
                           public Shell::StreamSurface,
                           public std::enable_shared_from_this<StreamWindow> {
public:
  struct Environment {
    GtkApplication* application = nullptr;
    Platform::MainExecutor* main = nullptr;
    Platform::Clock* clock = nullptr;
    Platform::Settings* settings = nullptr;
    std::function<void(std::string_view)> log;
    // The window's close button: true lets the window go (the one quit path decides).
    std::function<bool()> closeRequested;
    std::function<void()> firstFrame; // the first picture reached the screen
  };
  static std::shared_ptr<StreamWindow> Create(Environment env);
  ~StreamWindow() override;

  // The controller is made after the window (it takes the window as its services).
  void SetManager(std::weak_ptr<Stream::StreamManager> manager) { manager_ = std::move(manager); }
  // Builds the view and shows the window; once.
  void Show();
  GtkWidget* widget() const { return window_; }
  RunFigures Figures() const;
  // Writes the view as a PNG at the first drawn paint and again at the first paint at least
  // `settle` after it; `done` gets none on success, else the reason, each time.
  void CaptureWhenSettled(std::string path, double settleSeconds,
                          std::function<void(std::optional<std::string>)> done);

  // Stream::StreamViewOwner.
  bool useAllScreens() const override { return false; }
  void setMainViewRenderer(std::weak_ptr<Stream::StreamRenderer> renderer) override;
  void attachMainRenderer(std::shared_ptr<Stream::FrameSink> renderer) override;
  void drawableSizeChanged(int, int) override {}
  void firstFrameRendered() override;
  Channels::InputHandler* inputHandler() override { return nullptr; }
  Channels::InputHandler* makeInputHandler(Channels::InputView&) override { return nullptr; }
  bool hudVisible() const override { return false; }
  bool hasTransport() const override;

  // Stream::SessionServices: the window comes forward when a session starts.
  void presentSession(bool keepWindowed) override;
  bool streamWindowShownWindowed() const override { return true; }

  // Shell::StreamSurface.
  bool Exists() override { return window_ != nullptr; }
  void OrderOut() override {}
  void MakeKeyAndOrderFront() override;
  bool Miniaturised() override;
  void Deminiaturise() override;
  void Miniaturise() override;
  void ActivateApp() override { MakeKeyAndOrderFront(); }

private:
  class CountingSink;
  explicit StreamWindow(Environment env);
  void AfterPaint(int width, int height);
  double Now() const;

  Environment env_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<Stream::StreamView> view_;
  std::weak_ptr<Stream::StreamRenderer> renderer_;
  std::shared_ptr<CountingSink> sink_;
  std::weak_ptr<Stream::StreamManager> manager_;
  double createdAt_ = 0;
  std::optional<double> firstFrameAt_;
  struct Capture {
    std::string path;
    double settle = 0;
    std::function<void(std::optional<std::string>)> done;
    bool written = false; // the first picture's
  };
  std::optional<Capture> capture_;
};

// Writes RGBA rows (top row first) as a PNG; none on success, else the reason.
std::optional<std::string> WritePng(const std::string& path, const std::vector<uint8_t>& rgba,
                                    int width, int height);

} // namespace Quorvane::Entry
