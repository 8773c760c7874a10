#pragma once
// The plain stream window: one top-level window of the application holding the main stream view.
// It is the session controller's view owner (monitor 0's pictures reach the view's renderer) and
// the surface the shell raises, and it reads what the run saw from the renderer: where every
// picture decoded for it went, and when the first one reached the screen. On
// request it writes a PNG of the view, read back from the drawable after a paint.
//
// It is made when the first stream is presented; the shell orders it out when the product window
// comes back and in front again when a stream shows.
//
// Its name is the stream windows' surface tag, so the program's stream windows (ProgramWindows)
// find it; with hooks set, they take monitor 0's renderer, the drawable sizes and the input, and
// the HUD's text shows over the view.
//
// Threads: main thread only, except the counting sink (decode lanes, atomics).

#include "app/shell/ShellServices.h"
#include "app/stream/link/SessionSeams.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/view/StreamView.h"
#include "platform/core/Required.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace Quorvane::Entry {

// Every picture decoded ends as exactly one of presented, superseded, notDrawn, discarded or
// waiting; the figures are read together from the renderers, so they add up to decoded.
struct RunFigures {
  uint64_t decoded = 0;                    // pictures handed to the views' renderers
  uint64_t superseded = 0;                 // replaced before they were drawn
  uint64_t presented = 0;                  // drawn
  uint64_t notDrawn = 0;                   // taken for a draw that did not reach the surface
  uint64_t discarded = 0;                  // let go undrawn when their session ended
  uint64_t waiting = 0;                    // still held for a draw when the figures were read
  uint64_t decodeFailures = 0;             // the session statistics' pictures the decoder failed
  uint64_t skippedUnseen = 0;              // not decoded: no one could see their window
  std::optional<double> firstFrameSeconds; // after the window was made

  void SetPictures(const Stream::PresentStats& totals) {
    decoded = totals.receivedFrames;
    presented = totals.presentedFrames;
    superseded = totals.supersededFrames;
    notDrawn = totals.skippedNoDrawable;
    discarded = totals.discardedFrames;
    waiting = totals.waitingFrames;
  }
};

// The program's stream windows as the main window sees them (main thread).
class MainViewHooks {
public:
  virtual ~MainViewHooks() = default;
  virtual bool UseAllScreens() const = 0;
  // Monitor 0's sink of the main view; none removes it.
  virtual void MainSinkChanged(std::shared_ptr<Stream::FrameSink> sink) = 0;
  virtual void MainDrawableChanged(int width, int height) = 0;
  // The main view exists (and its window is shown): input attaches to it.
  virtual void MainViewMade(Stream::StreamView& view) = 0;
  virtual bool HudVisible() const = 0;
};

class StreamWindow final : public Stream::StreamViewOwner,
                           public Shell::StreamSurface,
                           public std::enable_shared_from_this<StreamWindow> {
public:
  struct Environment {
    // None: a plain top-level window that no application holds (the tests' windows).
    GtkApplication* optionalApplication = nullptr;
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::Clock*> clock;
    Platform::Required<Platform::Settings*> settings;
    Platform::RequiredFn<void(std::string_view)> log;
    // The window's close button: true lets the window go (the one quit path decides).
    Platform::RequiredFn<bool()> closeRequested;
    Platform::RequiredFn<void()> firstFrame; // the first picture reached the screen
  };
  static std::shared_ptr<StreamWindow> Create(Environment env);
  ~StreamWindow() override;

  // The controller is made after the window.
  // The session controller, and its media state, which the main view's renderer is handed to
  // while no hooks are set (it lives as long as the controller).
  void SetManager(std::weak_ptr<Stream::StreamManager> manager, Stream::MediaState& media) {
    manager_ = std::move(manager);
    media_ = &media;
  }
  // Set before Show; not owned. None: monitor 0 is registered here and there is no input.
  void SetHooks(MainViewHooks* hooks) { hooks_ = hooks; }
  // Builds the view, once, leaving the window hidden.
  void Make();
  // Builds the view and shows the window; once.
  void Show();
  // The HUD's lines over the view; empty hides them.
  void SetHudText(const std::string& text);
  // The main view's drawable (pixels) once it has one.
  std::optional<std::pair<int, int>> DrawableSize() const;
  bool FirstFrameShown() const { return firstFrameAt_.has_value(); }
  // What draws the view's pictures as of its last paint (the OpenGL renderer, or the shared-memory
  // path and how pictures are converted); empty before the first.
  const std::string& GlRendererName() const { return glRenderer_; }
  Stream::StreamView* View() const { return view_.get(); }
  GtkWidget* Widget() const { return window_; }
  RunFigures Figures() const;
  // Writes the view as a PNG at the first drawn paint and again at the first paint at least
  // `settle` after it; `done` gets none on success, else the reason, each time.
  void CaptureWhenSettled(std::string path, double settleSeconds,
                          std::function<void(std::optional<std::string>)> done);

  // Stream::StreamViewOwner.
  bool UseAllScreens() const override { return hooks_ && hooks_->UseAllScreens(); }
  void SetMainViewRenderer(std::weak_ptr<Stream::StreamRenderer> renderer) override;
  void AttachMainRenderer(std::shared_ptr<Stream::FrameSink> renderer) override;
  void DrawableSizeChanged(int width, int height) override {
    if (hooks_)
      hooks_->MainDrawableChanged(width, height);
  }
  void FirstFrameRendered() override;
  // The input handler is the hooks' and reads the view's GTK events itself (mainViewMade), so
  // the view forwards none of its own.
  Channels::InputHandler* InputHandler() override { return nullptr; }
  Channels::InputHandler* MakeInputHandler(Channels::InputView&) override { return nullptr; }
  bool HudVisible() const override { return hooks_ && hooks_->HudVisible(); }
  bool HasTransport() const override;

  // Shell::StreamSurface.
  bool Exists() override { return window_ != nullptr; }
  void OrderOut() override;
  void MakeKeyAndOrderFront() override;
  bool Miniaturised() override;
  void Deminiaturise() override;
  void Miniaturise() override;
  void ActivateApp() override;

private:
  explicit StreamWindow(Environment env);
  void AfterPaint(int width, int height);
  void SizeForThePicture();
  double Now() const;

  Environment env_;
  GtkWidget* window_ = nullptr;
  GtkWidget* hudLabel_ = nullptr;
  std::string glRenderer_;
  MainViewHooks* hooks_ = nullptr;
  std::unique_ptr<Stream::StreamView> view_;
  std::weak_ptr<Stream::StreamRenderer> renderer_;
  std::shared_ptr<Stream::FrameSink> sink_;
  std::weak_ptr<Stream::StreamManager> manager_;
  Stream::MediaState* media_ = nullptr; // the controller's, reached while it lives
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

// A label for the HUD's lines over a stream view: light monospace text on a dark panel at the
// top left, hidden until it is given text.
GtkWidget* MakeHudLabel();

// Writes RGBA rows (top row first) as a PNG; none on success, else the reason.
std::optional<std::string> WritePng(const std::string& path, const std::vector<uint8_t>& rgba,
                                    int width, int height);

} // namespace Quorvane::Entry
