/*
 * Drives the daemon's core with a fake serve host that keeps its session in a plain flag, so a
 * test can end a session from outside or make enumeration, a single capture or a whole serve fail.
 * The fake counts serves and stops, which shows whether a refused request reached the host. The
 * tests cover the reply to each op, the limits and outcomes of serve, and how ownership passes
 * between peers.
 */
#include "usbserver/UsbdCore.h"

#include "usbserver/testing/LogCapture.h"

#include <gtest/gtest.h>

namespace Quorvane::Usb::Usbd {
namespace {

// Captures every id not named in `refuse`; a session runs until Stop or End.
class FakeHost final : public ServeHost {
public:
  bool Enumerate(std::vector<UsbDeviceEntry>& out) override {
    if (!enumerates)
      return false;
    out.push_back(UsbDeviceEntry{});
    out.back().id = "0x01100000";
    return true;
  }
  bool Serve(uint64_t, const std::vector<std::string>& ids, void*, std::vector<std::string>& served,
             std::vector<Refusal>& refused, std::string& error) override {
    ++serves;
    lastIds = ids;
    // The old session ends before anything can fail, as ServeHost asks, so a failing serve leaves
    // none running.
    serving = false;
    if (!error_.empty()) {
      error = error_;
      return false;
    }
    for (const auto& id : ids)
      if (id == refuse)
        refused.push_back({id, "held"});
      else
        served.push_back(id);
    // When every id is refused the call still returns true but no session runs; the core answers
    // that with code 2.
    serving = !served.empty();
    return true;
  }
  void Stop() override {
    ++stops;
    serving = false;
  }
  bool Serving() override { return serving; }
  std::vector<std::string> PendingReports(size_t max) override {
    // Kept so a test can see the limit the core passes on.
    maxAsked = max;
    return {"{}"};
  }

  bool enumerates = true;
  bool serving = false;
  std::string refuse, error_;
  int serves = 0, stops = 0;
  size_t maxAsked = 0;
  std::vector<std::string> lastIds;
};

// given is separate from devices, so a request without the list and one with an empty list can
// both be made.
Request Req(std::string op, std::vector<std::string> devices = {}, bool given = true) {
  Request r;
  r.op = std::move(op);
  r.devices = std::move(devices);
  r.devicesGiven = given;
  return r;
}

TEST(UsbdCore, OpsAndErrors) {
  Testing::LogCapture log;
  FakeHost host;
  Core core(host, "2026.10.15");
  struct Case {
    Request request;
    bool ok;
    int64_t code;
    const char* error;
  };
  // Ops match by exact case, so "Version" is unknown. A stop with no owner succeeds.
  const Case cases[] = {
      {Req(""), false, 1, "missing op"},
      {Req("Version"), false, 1, "unknown op"},
      {Req("serve", {}, false), false, 1, "devices must be a non-empty array of ids"},
      {Req("serve", {}, true), false, 1, "devices must be a non-empty array of ids"},
      {Req("ackReports"), true, 0, ""},
      {Req("stop"), true, 0, ""},
  };
  for (const auto& c : cases) {
    Reply reply;
    core.Handle(1, c.request, nullptr, reply);
    EXPECT_EQ(reply.ok, c.ok) << c.request.op;
    EXPECT_EQ(reply.code, c.code) << c.request.op;
    EXPECT_EQ(reply.error, c.error) << c.request.op;
    // Holds for the failed serves too, as they are turned down before the host is asked.
    EXPECT_FALSE(reply.hasServe);
  }
  EXPECT_EQ(log.Count("unknown op 'Version'"), 1);
  Reply reply;
  core.Handle(1, Req("version"), nullptr, reply);
  EXPECT_TRUE(reply.hasVersion);
  EXPECT_EQ(reply.version, "2026.10.15");
  EXPECT_EQ(reply.protocol, 1);
  core.Handle(1, Req("reports"), nullptr, reply);
  EXPECT_TRUE(reply.hasReports);
  EXPECT_EQ(host.maxAsked, 50u);
  core.Handle(1, Req("enumerate"), nullptr, reply);
  EXPECT_TRUE(reply.ok && reply.hasDevices);
  EXPECT_EQ(reply.devices.size(), 1u);
  host.enumerates = false;
  core.Handle(1, Req("enumerate"), nullptr, reply);
  // The same reply held a device list from the call before, so this also shows that Handle resets
  // a reused reply.
  EXPECT_FALSE(reply.hasDevices);
  EXPECT_TRUE(reply.devices.empty());
  EXPECT_EQ(reply.error, "USB enumeration failed");
}

TEST(UsbdCore, ServeLimitsAndOutcomes) {
  Testing::LogCapture log;
  FakeHost host;
  Core core(host, "v");
  std::vector<std::string> twenty, same(20, "a");
  for (int i = 0; i < 20; ++i)
    twenty.push_back("d" + std::to_string(i));
  twenty.push_back("d19"); // a repeated id beyond the limit is refused once
  Reply reply;
  core.Handle(1, Req("serve", twenty), nullptr, reply);
  EXPECT_EQ(host.lastIds.size(), 16u);
  // 20 distinct ids less the 16 taken leave d16 to d19.
  ASSERT_EQ(reply.refused.size(), 4u);
  EXPECT_EQ(reply.refused[0].id, "d16");
  EXPECT_EQ(reply.refused[0].reason, "too many devices at once");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.served.size(), 16u);
  EXPECT_EQ(log.Count("device d19 refused: too many devices at once"), 1);

  // Twenty copies of one id count as one, so the limit is not reached.
  core.Handle(1, Req("serve", same), nullptr, reply);
  EXPECT_EQ(host.lastIds, std::vector<std::string>{"a"});
  EXPECT_TRUE(reply.refused.empty());

  host.refuse = "b";
  core.Handle(1, Req("serve", {"b"}), nullptr, reply);
  EXPECT_EQ(reply.code, 2);
  EXPECT_EQ(reply.error, "no requested device could be captured");
  EXPECT_TRUE(reply.hasServe);
  ASSERT_EQ(reply.refused.size(), 1u);
  // Peer 1 owned the session of the serve before. A serve that captures nothing ends that session,
  // and the ownership with it.
  EXPECT_EQ(core.Owner(), 0u);

  host.error_ = "fd missing";
  core.Handle(1, Req("serve", {"a"}), nullptr, reply);
  EXPECT_EQ(reply.code, 1);
  EXPECT_EQ(reply.error, "fd missing");
  // Unlike a request turned down for its device list, one that failed in the host still carries
  // the serve part of the reply.
  EXPECT_TRUE(reply.hasServe);
}

TEST(UsbdCore, OwnershipTable) {
  Testing::LogCapture log;
  FakeHost host;
  Core core(host, "v");
  Reply reply;
  core.Handle(1, Req("serve", {"a"}), nullptr, reply);
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(core.Owner(), 1u);

  // Another peer is busy both ways and touches nothing.
  core.Handle(2, Req("serve", {"b"}), nullptr, reply);
  EXPECT_EQ(reply.code, 3);
  EXPECT_EQ(reply.error, "busy");
  EXPECT_EQ(log.Count("serve refused: another peer owns the captured devices"), 1);
  core.Handle(2, Req("stop"), nullptr, reply);
  EXPECT_EQ(reply.code, 3);
  // Still only the first serve: the core answers busy before the host could end the owner's
  // session.
  EXPECT_EQ(host.serves, 1);
  EXPECT_EQ(host.stops, 0);
  core.PeerGone(2);
  EXPECT_EQ(host.stops, 0);
  EXPECT_EQ(core.Owner(), 1u);

  // The owner serving again replaces its own session.
  core.Handle(1, Req("serve", {"c"}), nullptr, reply);
  EXPECT_TRUE(reply.ok);

  // The owner going away releases everything.
  core.PeerGone(1);
  // Just one stop, from PeerGone; the owner's second serve replaced the session without calling
  // Stop.
  EXPECT_EQ(host.stops, 1);
  EXPECT_EQ(core.Owner(), 0u);
  EXPECT_EQ(log.Count("owning peer went away; releasing every device"), 1);

  // A session that ended by itself frees the devices for another peer without a stop.
  core.Handle(1, Req("serve", {"a"}), nullptr, reply);
  // Ends the session without telling the core, whose owner_ stays 1 until the next request looks.
  host.serving = false;
  core.Handle(2, Req("serve", {"b"}), nullptr, reply);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(core.Owner(), 2u);
  // Unchanged, because ServeLocked clears the stale owner without calling Stop.
  EXPECT_EQ(host.stops, 1);
  core.StopAll();
  EXPECT_EQ(host.stops, 2);
  EXPECT_EQ(core.Owner(), 0u);
}

} // namespace
} // namespace Quorvane::Usb::Usbd
