// Shipping across a sign-out: a batch goes out only while the person it began with is still the
// one signed in; what it did not send stays for the next signed-in run, and a request in flight
// at the sign-out is cancelled.
#include "app/logging/AccountBearer.h"
#include "app/logging/RemoteLog.h"
#include "app/logging/testing/RemoteLogTestSupport.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace Quorvane;
using namespace Quorvane::Logging;
using namespace Quorvane::Logging::Testing;
using Platform::FakeHttpClient;
using Platform::HttpRequest;

namespace {
// More than one request's worth (a request carries at most 60,000 bytes of lines).
constexpr size_t kLines = 300;
constexpr const char* kStopped = "[RemoteLog] signed out — upload stopped";

size_t SpooledLines(RemoteLogRig& rig) {
  size_t lines = 0;
  for (const auto& file : rig.log->SpoolFiles()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    lines += RemoteLogRig::ParseLines(text.str()).size();
  }
  return lines;
}

bool Said(RemoteLogRig& rig, const std::string& start) {
  auto debug = rig.Debug();
  return std::any_of(debug.begin(), debug.end(),
                     [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}
} // namespace

// The person signs out, or another signs in, while the first request of a batch is out: the batch
// sends nothing more (least of all the first person's lines under the next person's token), keeps
// its unsent lines where they were, and is no failure of the service.
TEST(RemoteLogSignOut, ABatchStopsBeforeItsNextRequestOnceItsPersonIsGone) {
  struct Case {
    const char* name;
    bool fromSpool; // the lines wait in the spool (a quit left them) rather than in the ring
    std::optional<std::string> tokenAfterFirst;
  } cases[] = {
      {"ring, signed out", false, std::nullopt},
      {"ring, another user signed in", false, "other-user-token"},
      {"spool, signed out", true, std::nullopt},
      {"spool, another user signed in", true, "other-user-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteLogRig rig;
    rig.Start();
    for (size_t i = 0; i < kLines; ++i)
      rig.Add("[Shell] line " + std::to_string(i));
    if (c.fromSpool)
      rig.log->FlushOnQuit();
    rig.http.Route("POST", RemoteLogRig::kEndpoint, [&](const HttpRequest&) {
      rig.token = c.tokenAfterFirst;
      return FakeHttpClient::Reply(202);
    });
    rig.log->Ship();

    auto requests = rig.http.Requests();
    ASSERT_EQ(requests.size(), 1u) << "a request left after the person was gone";
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer user-token");
    const size_t sent = rig.PostedBatches()[0].size();
    ASSERT_LT(sent, kLines);
    EXPECT_EQ(c.fromSpool ? SpooledLines(rig) : rig.log->Snapshot().ringSize, kLines - sent)
        << "the unsent lines were not kept";
    EXPECT_TRUE(Said(rig, kStopped));
    EXPECT_EQ(rig.log->Snapshot().failures, 0) << "a sign-out is no failure to back off from";

    // The next signed-in run takes them up.
    rig.http.Route("POST", RemoteLogRig::kEndpoint,
                   [](const HttpRequest&) { return FakeHttpClient::Reply(202); });
    rig.token = "user-token";
    rig.log->Ship();
    size_t posted = 0;
    for (const auto& batch : rig.PostedBatches())
      posted += batch.size();
    EXPECT_EQ(posted, kLines) << "a line was lost or sent twice";
    EXPECT_EQ(c.fromSpool ? SpooledLines(rig) : rig.log->Snapshot().ringSize, 0u);
  }
}

// Through the program's bearer: the request out at the sign-out carries that signed-in stretch's
// cancellation, which the sign-out cancels; its lines stay, and the next person's run gets a
// stretch of its own.
TEST(RemoteLogSignOut, ASignOutCancelsTheRequestInFlight) {
  RemoteLogRig rig;
  AccountBearer bearer;
  std::string signedIn = "user-token";
  bearer.Attach([&] { return WipedString(signedIn); });
  rig.log->Start(std::string(RemoteLogRig::kEndpoint), [&] { return bearer.Token(); });
  rig.Add("[Shell] one");
  rig.Add("[Shell] two");

  bool cancelledInFlight = false;
  rig.http.Route("POST", RemoteLogRig::kEndpoint, [&](const HttpRequest& request) {
    // The person signs out while the request is out.
    signedIn.clear();
    bearer.StretchEnded();
    cancelledInFlight = request.cancellation && request.cancellation->IsCancelled();
    return cancelledInFlight ? FakeHttpClient::NoAnswer("cancelled") : FakeHttpClient::Reply(202);
  });
  rig.log->Ship();
  EXPECT_TRUE(cancelledInFlight) << "the sign-out left the request in flight running";
  EXPECT_EQ(rig.log->Snapshot().ringSize, 2u);
  EXPECT_TRUE(Said(rig, kStopped));
  EXPECT_EQ(rig.log->Snapshot().failures, 0);

  std::shared_ptr<Platform::HttpCancellation> next;
  rig.http.Route("POST", RemoteLogRig::kEndpoint, [&](const HttpRequest& request) {
    next = request.cancellation;
    return FakeHttpClient::Reply(202);
  });
  signedIn = "next-user-token";
  rig.log->Ship();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->IsCancelled()) << "the next sign-in's requests carry a cancelled stretch";
  EXPECT_EQ(rig.log->Snapshot().ringSize, 0u);
}
