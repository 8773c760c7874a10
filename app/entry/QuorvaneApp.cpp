#include "app/entry/QuorvaneApp.h"

#include "app/entry/ProgramGraph.h"
#include "app/entry/ProgramServices.h"
#include "app/entry/TlsKeyLog.h"
#include "app/kiosk/KioskLockdown.h"
#include "app/logging/CSLog.h"
#include "app/logging/PeerLog.h"
#include "platform/render/PresentPath.h"
#include "platform/screen/DisplayBackend.h"
#include "platform/webview/WebView.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace Quorvane::Entry {

void TransportLogSink(const char* tag, const char* message) {
  if (tag == nullptr || message == nullptr)
    return;
  PeerLog(std::string("[") + tag + "] " + message);
}

QuorvaneApp::QuorvaneApp(std::vector<std::string> args)
    : args_(std::move(args)), options_(ParseLaunchOptions(args_)) {}

QuorvaneApp::~QuorvaneApp() {
  graph_.reset(); // before the application it was made on
  if (app_)
    g_object_unref(app_);
}

int QuorvaneApp::Run() {
  // The kiosk shell belongs to the kiosk account alone: anyone else's launch ends here, before
  // any window, log line or service exists.
  if (options_.kioskShell && !Kiosk::IsKioskUserName(Kiosk::CurrentUserName()))
    return 0;
  // Answered from the command line alone: no display, no service, no log file.
  if (options_.help || options_.version) {
    if (options_.help)
      std::fputs(UsageText(args_.empty() ? "quorvane" : args_[0], kLabBuild).c_str(), stdout);
    else
      std::printf("Quorvane Stream %s (%s)\n", kClientBuildVersion, kAppBuildTag);
    return 0;
  }
  // Before anything could start TLS, and while the program has one thread.
  tlsKeyLogNotice_ = ApplyTlsKeyLogPolicy();
  if (!ReadLabConfig())
    return 2;
  if (std::string why; !Platform::UseX11Display(why)) {
    std::fprintf(stderr, "quorvane: %s\n", why.c_str());
    return 1;
  }
  app_ = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<QuorvaneApp*>(self)->Startup();
                   }),
                   this);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<QuorvaneApp*>(self)->Activate();
                   }),
                   this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<QuorvaneApp*>(self)->Shutdown();
                   }),
                   this);
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                     auto* app = static_cast<QuorvaneApp*>(self);
                     if (app->graph_)
                       app->graph_->SessionEnding();
                   }),
                   this);
  // Our options are read from args_; GApplication sees the program name only, so it neither
  // takes nor refuses them.
  char* argv0[] = {args_.empty() ? const_cast<char*>("quorvane") : args_[0].data(), nullptr};
  return g_application_run(G_APPLICATION(app_), 1, argv0);
}

bool QuorvaneApp::ReadLabConfig() {
  if (options_.labConfig.empty())
    return true;
  if (!kLabBuild) {
    std::fprintf(stderr, "quorvane: --lab-config is understood by lab builds only\n");
    return false;
  }
  std::string error;
  lab_ = ReadLabServices(options_.labConfig, &error);
  if (!lab_) {
    std::fprintf(stderr, "quorvane: %s\n", error.c_str());
    return false;
  }
  // The rendezvous' TLS trusts the system store, for which the lab's authority stands in.
  ::setenv("SSL_CERT_FILE", lab_->caFile.c_str(), 1);
  return true;
}

void QuorvaneApp::Startup() {
  // Before the first page. The machine's GL is probed once for the stream's pictures too.
  const auto& gl = Render::MachinePresentChoice();
  if (gl.path != Render::PresentPath::gl)
    Platform::WebKitView::DrawPagesWithoutGpu();
  graph_ = BuildProgramGraph(app_, args_, lab_);
  if (gl.path != Render::PresentPath::gl)
    CSLog::Shared().Write("[Shell] pages are drawn without the GPU: " + gl.reason);
  if (tlsKeyLogNotice_)
    CSLog::Shared().Write(*tlsKeyLogNotice_, CSLevel::warning);
}

void QuorvaneApp::Activate() {
  graph_->Activate();
}

void QuorvaneApp::Shutdown() {
  if (graph_)
    graph_->Shutdown();
}

} // namespace Quorvane::Entry
