// The real clipboard on the test's own X server, with xclip as the other application.
#include "platform/clipboard/GtkPasteboard.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros that collide with its names.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Platform {
namespace {

// Turns the default main context until `done` holds or `seconds` pass.
template <class F> bool RunUntil(F done, double seconds = 5) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

struct ToolResult {
  bool exited = false;
  int status = -1;
  std::string out;
};

// Runs xclip to completion while our main loop turns (it may be reading from us).
ToolResult RunTool(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<const char*> argv;
  for (const auto& a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(
      argv.data(),
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
      &error);
  if (process == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  struct Done {
    bool finished = false;
    GBytes* out = nullptr;
  } done;
  GBytes* in = g_bytes_new(input.data(), input.size());
  g_subprocess_communicate_async(
      process, in, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* d = static_cast<Done*>(data);
        g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &d->out, nullptr, nullptr);
        d->finished = true;
      },
      &done);
  g_bytes_unref(in);
  ToolResult result;
  if (!RunUntil([&] { return done.finished; }, 10)) {
    g_subprocess_force_exit(process);
    RunUntil([&] { return done.finished; }, 2);
  } else {
    result.exited = true;
    g_subprocess_wait(process, nullptr, nullptr);
    result.status = g_subprocess_get_exit_status(process);
  }
  if (done.out != nullptr) {
    gsize size = 0;
    auto* bytes = static_cast<const char*>(g_bytes_get_data(done.out, &size));
    result.out.assign(bytes, size);
    g_bytes_unref(done.out);
  }
  g_object_unref(process);
  return result;
}

// xclip holding the clipboard in the foreground, stopped by the test.
class ForeignOwner {
public:
  ForeignOwner(const std::string& target, const std::string& content) {
    const char* argv[] = {"xclip", "-quiet",       "-selection", "clipboard",
                          "-t",    target.c_str(), "-i",         nullptr};
    process_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDIN_PIPE, nullptr);
    if (process_ == nullptr)
      return;
    GOutputStream* in = g_subprocess_get_stdin_pipe(process_);
    g_output_stream_write_all(in, content.data(), content.size(), nullptr, nullptr, nullptr);
    g_output_stream_close(in, nullptr, nullptr);
  }
  ~ForeignOwner() {
    if (process_ != nullptr) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
  }
  bool Started() const { return process_ != nullptr; }

private:
  GSubprocess* process_ = nullptr;
};

// True once another application owns the clipboard and lists `target`; runs no main loop, so
// nothing of ours reaches the X server meanwhile.
bool ForeignOwnerListsWithoutOurLoop(const std::string& target) {
  for (int i = 0; i < 500; ++i) {
    gchar* out = nullptr;
    gint status = -1;
    const char* argv[] = {"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS", nullptr};
    if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, &out, nullptr, &status, nullptr) &&
        status == 0 && out != nullptr && std::string(out).find(target) != std::string::npos) {
      g_free(out);
      return true;
    }
    g_free(out);
    g_usleep(10000);
  }
  return false;
}

class GtkPasteboardTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
    ASSERT_TRUE(g_find_program_in_path("xclip") != nullptr) << "xclip is not installed";
    board_ = std::make_unique<GtkPasteboard>();
  }
  void TearDown() override {
    if (board_)
      board_->Clear();
    board_.reset();
    RunUntil([] { return false; }, 0.05);
  }
  // Every notice the server has sent us so far has been handled: a round trip puts them (an owner
  // change among them) in our queue, ahead of its reply, and the loop turns until none waits.
  static void NoticesHandled() {
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending())
      gtk_main_iteration_do(FALSE);
  }
  // Waits until another application's change has been counted.
  bool ChangedSince(int64_t count) {
    return RunUntil([&] { return board_->ChangeCount() > count; });
  }
  ToolResult Paste(const std::string& target) {
    return RunTool({"xclip", "-selection", "clipboard", "-o", "-t", target});
  }

  std::unique_ptr<GtkPasteboard> board_;
};

// Runs first in the program (its suite is defined first), while the clipboard object is new. A
// change another application makes right after the pasteboard is made is counted even when our
// main loop has not yet run: the server has heard that we follow the clipboard before it hands
// the clipboard on.
class GtkPasteboardFirstTest : public GtkPasteboardTest {};
TEST_F(GtkPasteboardFirstTest, AChangeRightAfterCreationIsCounted) {
  int64_t before = board_->ChangeCount();
  ForeignOwner other("image/png", "\x89PNG");
  ASSERT_TRUE(ForeignOwnerListsWithoutOurLoop("image/png"));
  EXPECT_TRUE(ChangedSince(before));
}

TEST_F(GtkPasteboardTest, TextBothWaysAndOurWriteCountsOnce) {
  int64_t before = board_->ChangeCount();
  ForeignOwner other("UTF8_STRING", "héllo from xclip");
  ASSERT_TRUE(other.Started());
  ASSERT_TRUE(ChangedSince(before));
  EXPECT_EQ(board_->ReadText(), "héllo from xclip");
  EXPECT_EQ(board_->ReadPng(), std::nullopt);

  int64_t beforeOurs = board_->ChangeCount();
  board_->WriteText("from the machine ✓");
  EXPECT_EQ(board_->ChangeCount(), beforeOurs + 1);
  ToolResult pasted = Paste("UTF8_STRING");
  EXPECT_EQ(pasted.out, "from the machine ✓");
  // The signal our own write caused is not counted again.
  NoticesHandled();
  EXPECT_EQ(board_->ChangeCount(), beforeOurs + 1);
}

TEST_F(GtkPasteboardTest, PngBytesBothWaysUndecoded) {
  // Not a valid picture: the bytes travel as they are.
  std::string png("\x89PNG\r\n\x1a\n\0\0junk\xff", 16);
  int64_t before = board_->ChangeCount();
  ForeignOwner other("image/png", png);
  ASSERT_TRUE(ChangedSince(before));
  auto read = board_->ReadPng();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::string(read->begin(), read->end()), png);

  std::vector<uint8_t> ours = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  board_->WritePng(ours);
  EXPECT_EQ(Paste("image/png").out, std::string(ours.begin(), ours.end()));
}

TEST_F(GtkPasteboardTest, OwnOfferReadsAsNoneAndIsServedOnPaste) {
  std::vector<size_t> asked;
  board_->OfferFiles(2, [&](size_t index) -> std::optional<std::string> {
    asked.push_back(index);
    return "/tmp/offer dir/f" + std::to_string(index);
  });
  EXPECT_EQ(board_->ReadFilePaths(), std::nullopt);
  EXPECT_EQ(Paste("text/uri-list").out,
            "file:///tmp/offer%20dir/f0\r\nfile:///tmp/offer%20dir/f1\r\n");
  EXPECT_EQ(Paste("x-special/gnome-copied-files").out,
            "copy\nfile:///tmp/offer%20dir/f0\nfile:///tmp/offer%20dir/f1");
  EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 0, 1}));
  // Still ours after the pastes.
  EXPECT_EQ(board_->ReadFilePaths(), std::nullopt);
}

TEST_F(GtkPasteboardTest, OfferWithoutAPathGivesThePasteNothing) {
  board_->OfferFiles(1, [](size_t) -> std::optional<std::string> { return std::nullopt; });
  ToolResult pasted = Paste("text/uri-list");
  EXPECT_TRUE(pasted.out.empty());
}

TEST_F(GtkPasteboardTest, AnotherClientsUriListGivesItsFiles) {
  board_->OfferFiles(1, [](size_t) -> std::optional<std::string> { return "/x"; });
  int64_t before = board_->ChangeCount();
  ForeignOwner other("text/uri-list",
                     "file:///home/u/a%20b.txt\r\nhttps://x.org/\r\nfile:///c\r\n");
  ASSERT_TRUE(ChangedSince(before));
  EXPECT_EQ(board_->ReadFilePaths(), (std::vector<std::string>{"/home/u/a b.txt", "/c"}));
}

TEST_F(GtkPasteboardTest, OfferOfZeroClears) {
  board_->WriteText("something");
  int64_t before = board_->ChangeCount();
  board_->OfferFiles(0, nullptr);
  EXPECT_EQ(board_->ChangeCount(), before + 1);
  EXPECT_EQ(board_->ReadText(), std::nullopt);
  EXPECT_EQ(board_->ReadFilePaths(), std::nullopt); // nothing another application put there
  NoticesHandled();
  EXPECT_EQ(board_->ChangeCount(), before + 1);
}

} // namespace
} // namespace Quorvane::Platform
