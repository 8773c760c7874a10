#pragma once
// The sign-in window: a GTK 3 window with a WebKitGTK 4.1 view whose web context sits on a new
// ephemeral website data manager for each window, so no cookie or session of the provider
// outlives it. Navigations, new windows, responses and load failures go to the sign-in's events;
// the view never opens a second view.
//
// Threads: GTK main thread only.

#include "app/account/MicrosoftSignIn.h"

#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Account {

class WebKitSignInPresenter final : public SignInPresenter {
public:
  struct Options {
    // Tests only: a certificate (PEM file) the view accepts for this one host; production trusts
    // the system's authorities alone.
    std::optional<std::pair<std::string, std::string>> trustedCertificateForHost;
    // Lab builds: an authority (PEM file) whose certificates the view accepts besides the
    // system's, checked for the page's host; empty: the system's alone.
    std::string trustedAuthorityFile;
  };

  explicit WebKitSignInPresenter(Options options = {});
  ~WebKitSignInPresenter() override;

  void Open(const std::string& url, Events events) override;
  void Load(const std::string& url) override;
  void Close() override;
  // Each window's data manager is ephemeral and dropped with it: nothing to remove.
  void ClearWebsiteData() override {}

  bool IsOpen() const;
  std::string CurrentUri() const;

private:
  struct Window;
  Options options_;
  std::unique_ptr<Window> window_;
};

} // namespace Quorvane::Account
