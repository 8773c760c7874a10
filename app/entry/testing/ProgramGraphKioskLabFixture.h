#pragma once
// Test support: the program's graph, made by the same BuildProgramGraph the quorvane program uses,
// beside the lab build of the kiosk helper daemon (started as systemd starts it, as root) paired
// with the lab portal; under an Xvfb, a private session bus with a keyring and a private
// PulseAudio. One graph per test program: GLib keeps its first session bus, which a graph's end
// leaves unusable for the next application. Root only, as the daemon is.
#include "app/entry/ProgramGraphParts.h"
#include "app/entry/testing/GraphDesktop.h"
#include "kioskhelper/testing/KioskLabDaemonFixture.h"
#include "platform/testing/MainLoopWait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

namespace Quorvane::Entry::Testing {

class ProgramGraphKioskLab : public Kiosk::Testing::KioskLabDaemonFixture {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHelperAndFolders());
    if (IsSkipped())
      return;
    // The lab's config as `quorvane-lab up` writes it, naming the helper beside the services.
    ASSERT_NO_FATAL_FAILURE(BuildGraph({{"authOrigin", portal_->BaseUrl()},
                                        {"caFile", files_.caPem.string()},
                                        {"kioskHelper", HelperConfig()}},
                                       {"quorvane"}));
  }
  void TearDown() override {
    ShutDownGraph();
    std::error_code ec;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_, ec);
    KioskLabDaemonFixture::TearDown();
  }
  void StartHelperAndFolders() {
    if (!gDesktop->error.empty())
      GTEST_SKIP() << gDesktop->error;
    KioskLabDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(HelperStarted()) << HelperLog();
    dir_ = (std::filesystem::temp_directory_path() / "quorvane-kiosk-graph-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      const auto sub = std::filesystem::path(dir_) / name;
      std::filesystem::create_directories(sub);
      ::setenv(name, sub.c_str(), 1);
    }
  }
  nlohmann::json HelperConfig() const { return {{"socket", socket_}, {"unit", unit_.string()}}; }
  void BuildGraph(const nlohmann::json& config, std::vector<std::string> arguments) {
    std::string error;
    auto lab = Entry::ParseLabServices(config.dump(), &error);
    ASSERT_TRUE(lab) << error;
    app_ = gtk_application_new("com.quorvane.stream.kioskgraphtest", G_APPLICATION_NON_UNIQUE);
    GError* registerError = nullptr;
    const bool registered = g_application_register(G_APPLICATION(app_), nullptr, &registerError);
    ASSERT_TRUE(registered) << (registerError ? registerError->message : "");
    graph_ = Entry::BuildProgramGraph(app_, std::move(arguments), *lab);
    graph_->Activate();
    ASSERT_TRUE(
        Platform::Testing::RunUntil([&] { return graph_->GetParts().shell != nullptr; }, 60));
  }
  void ShutDownGraph() {
    if (graph_)
      graph_->Shutdown();
    graph_.reset();
    Platform::Testing::RunUntil([] { return false; }, 0.2);
    if (app_)
      g_object_unref(app_);
    app_ = nullptr;
  }
  // The page's call through the bridge, as the Terminal tab makes it.
  nlohmann::json Page(const std::string& method, nlohmann::json args = nlohmann::json::array()) {
    std::optional<Shell::BridgeResult> answer;
    graph_->GetParts().shell->Handle(
        method, args, [&](Shell::BridgeResult result) { answer = std::move(result); });
    EXPECT_TRUE(Platform::Testing::RunUntil([&] { return answer.has_value(); }, 120))
        << method << HelperLog();
    if (!answer || !std::holds_alternative<Shell::Json>(*answer))
      return nullptr;
    return std::get<Shell::Json>(*answer);
  }

  std::string dir_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<Entry::ProgramGraph> graph_;
};

} // namespace Quorvane::Entry::Testing
