// The remote log against the lab's ingest and configuration services, over real HTTPS on loopback.
#include "app/logging/RemoteLog.h"
#include "app/logging/testing/RemoteLogTestSupport.h"
#include "lab/logingest/LogIngestServer.h"
#include "lab/pki/LabPki.h"

#include <gtest/gtest.h>

using namespace Quorvane;
using namespace Quorvane::Logging;
using namespace Quorvane::Logging::Testing;

TEST(RemoteLogHttps, ShipsSpoolAndRingToTheLabAndReadsItsConfiguration) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-https-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(tmpl.data());
  auto files = Lab::MakeLoopbackPki().WriteFiles(dir);
  Lab::LogIngestServer server({files.serverPem, files.serverKeyPem, "user-token"});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  server.ScriptConfig({Lab::ScriptedReply::Json(R"({"categories":{"FrameTrace":1}})")});
  server.ScriptIngest({Lab::ScriptedReply::Status(503, "7")});

  Platform::SoupHttpClient http({files.caPem.string()});
  RemoteLogRig rig(&http);
  rig.update.base = server.BaseUrl();
  rig.log->Start(server.IngestUrl(), [] { return WipedString("user-token"); });

  rig.log->FetchConfig("user-token");
  EXPECT_EQ(rig.log->Snapshot().categories.at("FrameTrace"), 1);

  rig.log->SetSession("machine-7", "site-x");
  rig.Add("[FrameTrace] frame 1 tr=0123456789abcdef0123");
  rig.Add("[Link] path up");
  // The first upload meets a 503 with Retry-After: the run backs off at least that long.
  double now = rig.clock.WallSeconds();
  rig.log->Ship();
  auto s = rig.log->Snapshot();
  EXPECT_EQ(s.failures, 1);
  EXPECT_GE(s.nextDue - now, 7);
  EXPECT_EQ(s.ringSize, 2u);

  // Quit: the ring goes to the spool; the next run sends the spool first, then the new ring.
  rig.log->FlushOnQuit();
  rig.Add("[Shell] next launch");
  rig.log->Ship();
  ASSERT_TRUE(server.WaitForAcceptedLines(3, std::chrono::seconds(10)));
  auto lines = server.AcceptedLines();
  ASSERT_EQ(lines.size(), 3u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["short_message"], "frame 1 tr=0123456789abcdef0123");
  EXPECT_EQ(first["_trace_id"], "0123456789abcdef0123");
  EXPECT_EQ(first["_session_machine"], "machine-7");
  EXPECT_EQ(first["_site"], "site-x");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["short_message"], "next launch");
  for (const auto& r : server.IngestRequests()) {
    EXPECT_EQ(r.contentEncoding, "gzip");
    EXPECT_EQ(r.authorization, "Bearer user-token");
  }
  EXPECT_EQ(server.ConfigRequests().at(0).authorization, "Bearer user-token");
  EXPECT_TRUE(rig.log->SpoolFiles().empty());
  server.Stop();
  std::filesystem::remove_all(dir);
}
