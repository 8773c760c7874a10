/*
 * Writes a fresh loopback PKI to a temporary directory, starts the account service on its
 * certificate and points an HTTP client at its CA; teardown stops the service before deleting the
 * files.
 */
#include "app/account/testing/AccountsLab.h"

#include <gtest/gtest.h>

namespace Quorvane::Account::Testing {

AccountsLab::AccountsLab(Lab::LabAccounts::Options options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-accounts-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so it needs a writable buffer.
  dir_ = mkdtemp(tmpl.data());
  files_ = Lab::MakeLoopbackPki().WriteFiles(dir_);
  options.certFile = files_.serverPem;
  options.keyFile = files_.serverKeyPem;
  service_ = std::make_unique<Lab::LabAccounts>(std::move(options));
  std::string error;
  EXPECT_TRUE(service_->Start(&error)) << error;
  http_ = std::make_unique<Platform::SoupHttpClient>(
      Platform::SoupHttpClient::Options{files_.caPem.string()});
  // Environment() dereferences service_ and takes http_'s raw pointer, so both must exist by now.
  api_ = std::make_unique<ApiClient>(Environment());
}

AccountsLab::~AccountsLab() {
  service_->Stop();
  std::error_code ec;
  // With an error_code, a failed removal does not throw from the destructor.
  std::filesystem::remove_all(dir_, ec);
}

ApiClient::Environment AccountsLab::Environment() {
  return {.http = http_.get(),
          .clock = &clock_,
          .log = log_.Sink(),
          .healthIfEnabled = ApiClient::HealthReports{.health = health_.Get(), .main = &main_},
          .origins = {service_->Origin(), service_->Origin(), service_->Origin()}};
}

} // namespace Quorvane::Account::Testing
