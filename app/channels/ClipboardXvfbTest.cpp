// The clipboard channel on the real clipboard of the test's own X server, with xclip as the other
// application and a scripted machine behind the link. The channel's queue is a real thread and
// the main thread turns the GLib main loop.
#include "app/channels/ClipboardManager.h"
#include "platform/clipboard/GtkPasteboard.h"
#include "platform/core/MainLoopTurn.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros that collide with its names.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace Quorvane::Channels {
namespace {

template <class F> bool RunUntil(F done, double seconds = 10) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// Runs xclip to completion while our main loop turns (it may be reading from us).
std::string RunXclip(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), {"xclip", "-selection", "clipboard"});
  std::vector<const char*> argv;
  for (const auto& a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GSubprocess* process = g_subprocess_newv(argv.data(),
                                           GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                            G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                            G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                           nullptr);
  if (process == nullptr)
    return "<no xclip>";
  // Shared with the callback: if xclip outlasts even the forced exit, the callback still has
  // somewhere to write after this returns.
  struct Done {
    bool finished = false;
    GBytes* out = nullptr;
    ~Done() {
      if (out != nullptr)
        g_bytes_unref(out);
    }
  };
  auto done = std::make_shared<Done>();
  GBytes* in = g_bytes_new(input.data(), input.size());
  g_subprocess_communicate_async(
      process, in, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* d = static_cast<std::shared_ptr<Done>*>(data);
        g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &(*d)->out, nullptr, nullptr);
        (*d)->finished = true;
        delete d;
      },
      new std::shared_ptr<Done>(done));
  g_bytes_unref(in);
  if (!RunUntil([&] { return done->finished; }, 20)) {
    g_subprocess_force_exit(process);
    RunUntil([&] { return done->finished; }, 30);
  }
  std::string out;
  if (done->out != nullptr) {
    gsize size = 0;
    auto* bytes = static_cast<const char*>(g_bytes_get_data(done->out, &size));
    out.assign(bytes, size);
  }
  g_object_unref(process);
  return out;
}

// xclip owning the clipboard in the foreground until the test ends it.
class ForeignOwner {
public:
  ForeignOwner(const char* target, const std::string& content) {
    const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard",
                          "-t",    target,   "-i",         nullptr};
    process_ = g_subprocess_newv(
        argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
        nullptr);
    GOutputStream* in = g_subprocess_get_stdin_pipe(process_);
    g_output_stream_write_all(in, content.data(), content.size(), nullptr, nullptr, nullptr);
    g_output_stream_close(in, nullptr, nullptr);
  }
  ~ForeignOwner() {
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }

private:
  GSubprocess* process_ = nullptr;
};

struct Clip {
  Stream::QuorvaneClipboardHeader header;
  std::vector<uint8_t> payload;
};

// Records what reaches the machine; called on the clipboard queue's thread.
class MachineLink final : public Stream::StreamTransport {
public:
  Stream::SendResult Send(std::span<const uint8_t> message) override {
    auto view = Stream::ReadStreamMessage(message);
    if (view.Ok()) {
      auto body = Stream::ReadClipboardBody(view->body);
      if (body.Ok()) {
        std::lock_guard lock(mutex);
        sent.push_back({body->header, {body->chunk.begin(), body->chunk.end()}});
      }
    }
    return Stream::SendResult::queued;
  }
  Stream::SendResult SendFrameAck(uint32_t, uint32_t) override {
    return Stream::SendResult::queued;
  }
  void SendMonitorLayout(const std::vector<Stream::QuorvaneMonitorDesc>&) override {}
  std::string TransportDescription() const override { return "machine"; }
  void Close() override {}
  std::vector<Clip> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::mutex mutex; // guards sent
  std::vector<Clip> sent;
};

class ClipboardXvfbTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&why)) << why;
    ASSERT_NE(g_find_program_in_path("xclip"), nullptr) << "xclip is not installed";
    // The first widget GTK makes loads the theme's style sheet, which under the sanitizer's
    // string checks takes tens of seconds on a busy machine. The clipboard makes its widget at
    // its first read, inside the waits below; made here, the waits measure the clipboard only.
    GtkWidget* first = gtk_invisible_new();
    g_object_ref_sink(first);
    gtk_widget_destroy(first);
    g_object_unref(first);
    char pattern[] = "/tmp/qvclipxXXXXXX";
    root_ = mkdtemp(pattern);
    board_ = std::make_unique<Platform::GtkPasteboard>();
    ClipboardEnvironment env{
        .pasteboard = board_.get(),
        .main = &main_,
        .queue = queue_.get(),
        .clock = &Platform::SystemClock::Shared(),
        .log = [](std::string_view) {},
        .receiveRoot = root_ + "/cache",
        .pumpMainLoop = [] { Platform::TurnMainLoopOnce(nullptr, std::chrono::milliseconds(50)); },
        .formatBytes = DesktopByteCount,
        .backOff = SleepingBackOff};
    manager_ = ClipboardManager::Create(env);
    manager_->Start(link_);
    manager_->SetSessionPolicy(true, true);
  }
  void TearDown() override {
    if (manager_)
      manager_->Stop();
    manager_.reset();
    queue_.reset(); // joins the queue's thread
    // None when SetUp stopped before making it (no X server, say).
    if (board_)
      board_->Clear();
    board_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

public:
  void FromMachine(uint8_t format, uint8_t flags, uint16_t seq, const std::string& data,
                   uint32_t offset = 0) {
    Stream::QuorvaneClipboardHeader h{format, flags,
                                      seq,    static_cast<uint32_t>(data.size()),
                                      offset, static_cast<uint32_t>(data.size())};
    manager_->Receive(h, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

  Platform::GlibMainExecutor main_;
  std::unique_ptr<Platform::ThreadSerialQueue> queue_ =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.clipboard");
  std::unique_ptr<Platform::GtkPasteboard> board_;
  std::shared_ptr<MachineLink> link_ = std::make_shared<MachineLink>();
  std::shared_ptr<ClipboardManager> manager_;
  std::string root_;
  bool served_ = false;
};

TEST_F(ClipboardXvfbTest, TextAndPngBothWays) {
  {
    ForeignOwner other("UTF8_STRING", "copied in xclip ✓");
    ASSERT_TRUE(RunUntil([&] { return !link_->Sent().empty(); }));
  }
  auto sent = link_->Sent();
  EXPECT_EQ(sent[0].header.format, 1);
  EXPECT_EQ(std::string(sent[0].payload.begin(), sent[0].payload.end()), "copied in xclip ✓");
  {
    std::string png("\x89PNG\r\n\x1a\nnot decoded", 19);
    ForeignOwner other("image/png", png);
    ASSERT_TRUE(RunUntil([&] { return link_->Sent().size() >= 2; }));
    sent = link_->Sent();
    EXPECT_EQ(sent[1].header.format, 3);
    EXPECT_EQ(std::string(sent[1].payload.begin(), sent[1].payload.end()), png);
  }

  // What the machine copied is on the clipboard once the program has taken it over, which
  // needs the main loop: read until it shows (or the wait ends, and the last read is the proof).
  auto pasteShows = [&](const char* target, const std::string& expected) {
    std::string got;
    RunUntil([&] { return (got = RunXclip({"-o", "-t", target})) == expected; });
    return got;
  };
  FromMachine(1, 0x1C, 0, "from the machine");
  EXPECT_EQ(pasteShows("UTF8_STRING", "from the machine"), "from the machine");
  std::string png("\x89PNG machine", 12);
  FromMachine(3, 0x1C, 0, png);
  EXPECT_EQ(pasteShows("image/png", png), png);
  RunUntil([] { return false; }, 0.6);
  EXPECT_EQ(link_->Sent().size(), 2u) << "what the machine copied went back";
}

TEST_F(ClipboardXvfbTest, PastingOurOfferFetchesAndReturnsOnceTheFilesExist) {
  std::vector<std::pair<std::string, std::string>> files = {{"one.txt", "first"},
                                                            {"two.bin", std::string(200000, 'x')}};
  std::vector<Stream::ClipManifest::Entry> entries;
  for (const auto& f : files)
    entries.push_back({f.first, f.second.size()});
  auto manifest = Stream::ClipManifest::Encode(entries);
  FromMachine(4, 0x19, 5, std::string(manifest.begin(), manifest.end()));
  ASSERT_TRUE(RunUntil([&] { return !manager_->ReceiveDirForTesting().empty(); }));
  RunUntil([] { return false; }, 0.2);
  // The machine answers the request from the main loop, chunk by chunk.
  guint machine = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<ClipboardXvfbTest*>(data);
        for (const auto& c : self->link_->Sent())
          if (c.header.format == 4 && (c.header.flags & 0x02) && !self->served_) {
            self->served_ = true;
            self->FromMachine(5, 0x1C, 0, "first");
            std::string big(200000, 'x');
            self->FromMachine(5, 0x0C, 1, big.substr(0, 0x20000));
            self->FromMachine(5, 0x14, 1, big.substr(0x20000), 0x20000);
          }
        return G_SOURCE_CONTINUE;
      },
      this);
  std::string uris = RunXclip({"-o", "-t", "text/uri-list"});
  g_source_remove(machine);
  std::string dir = manager_->ReceiveDirForTesting();
  auto paths = Platform::PathsFromUriList(uris);
  ASSERT_EQ(paths.size(), 2u) << uris;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(paths[i], dir + "/" + files[i].first);
    gchar* contents = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(paths[i].c_str(), &contents, &size, nullptr));
    EXPECT_EQ(std::string(contents, size), files[i].second);
    g_free(contents);
  }
}

} // namespace
} // namespace Quorvane::Channels
