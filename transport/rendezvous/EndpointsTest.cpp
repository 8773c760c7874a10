/*
 * Checks entry parsing against a table, then the selector's skipping and dial order, then the
 * process-wide memory. Log output is caught by a sink that appends to a global list under a mutex.
 * The order test is one running sequence on a single selector, so each expectation rests on the
 * calls before it.
 */
#include "transport/rendezvous/Endpoints.h"

#include <gtest/gtest.h>

#include <mutex>

#include "transport/base/Log.h"

namespace Quorvane::Transport::Rendezvous {
namespace {

std::mutex g_linesMutex;
std::vector<std::string> g_lines; // guarded by g_linesMutex

void Capture(const char* tag, const char* message) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.push_back(std::string(tag) + " " + message);
}

TEST(EndpointsTest, ParsesEntries) {
  // Rows without a port expect 443 and rows without a path expect "/". A dial host without a port
  // expects 0. Spaces around '|' and '=' are dropped, those inside a value are kept, and "Site"
  // does not count as "site".
  const struct {
    const char* entry;
    bool ok;
    const char* host;
    uint16_t port;
    const char* path;
    const char* dialHost;
    uint16_t dialPort;
    const char* site;
  } cases[] = {
      {"wss://rv1:8443/ws|dial=10.0.0.5:443|site=eu", true, "rv1", 8443, "/ws", "10.0.0.5", 443,
       "eu"},
      {"https://rv1:8443/ws|dial=10.0.0.5:443|site=eu", true, "rv1", 8443, "/ws", "10.0.0.5", 443,
       "eu"},
      {"rv1:444", true, "rv1", 444, "/", "", 0, ""},
      {"  wss://rv1/a/b?x=1  ", true, "rv1", 443, "/a/b?x=1", "", 0, ""},
      {"wss://[::1]:9000/x", true, "::1", 9000, "/x", "", 0, ""},
      {"wss://[::1]", true, "::1", 443, "/", "", 0, ""},
      {"wss://rv1 | dial = edge | site = a b | Site=x | junk | other=1", true, "rv1", 443, "/",
       "edge", 0, "a b"},
      {"wss://rv1|site=a|site=b", true, "rv1", 443, "/", "", 0, "b"},
      {"ws://rv1", false, "", 0, "", "", 0, ""},
      {"http://rv1", false, "", 0, "", "", 0, ""},
      {"WSS://rv1", false, "", 0, "", "", 0, ""},
      {"wss://::1", false, "", 0, "", "", 0, ""},
      {"wss://[::1]x", false, "", 0, "", "", 0, ""},
      {"wss://[]:1", false, "", 0, "", "", 0, ""},
      {"wss://[::1", false, "", 0, "", "", 0, ""},
      {"wss://rv1:0", false, "", 0, "", "", 0, ""},
      {"wss://rv1:65536", false, "", 0, "", "", 0, ""},
      {"wss://rv1:000443", false, "", 0, "", "", 0, ""},
      {"wss://rv1:", false, "", 0, "", "", 0, ""},
      {"wss://rv1:+1", false, "", 0, "", "", 0, ""},
      {"wss://rv1:1a", false, "", 0, "", "", 0, ""},
      {"wss://:443", false, "", 0, "", "", 0, ""},
      {"wss:///path", false, "", 0, "", "", 0, ""},
      {"wss://rv1|dial=", false, "", 0, "", "", 0, ""},
      {"wss://rv1|dial=:5", false, "", 0, "", "", 0, ""},
      {"   ", false, "", 0, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    RendezvousEndpoint e;
    ASSERT_EQ(ParseEndpoint(c.entry, e), c.ok) << c.entry;
    // The remaining columns of a refused row are only fillers, since a refused entry can leave the
    // endpoint partly filled.
    if (!c.ok)
      continue;
    EXPECT_EQ(e.url, TrimSpace(c.entry));
    EXPECT_EQ(e.host, c.host) << c.entry;
    EXPECT_EQ(e.port, c.port) << c.entry;
    EXPECT_EQ(e.path, c.path) << c.entry;
    EXPECT_EQ(e.dialHost, c.dialHost) << c.entry;
    EXPECT_EQ(e.dialPort, c.dialPort) << c.entry;
    EXPECT_EQ(e.site, c.site) << c.entry;
  }
  EXPECT_EQ(TrimSpace(" \t\r\nx y\n"), "x y");
  // A vertical tab is not among the four characters that are trimmed.
  EXPECT_EQ(TrimSpace("\vx"), "\vx");
}

TEST(EndpointsTest, SkipsMalformedEntriesWithALogLine) {
  {
    // Held only for this block: the constructor below logs through Capture, which takes the same
    // mutex and would deadlock if it were still locked here.
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.clear();
  }
  Log::SetSink(Capture);
  EndpointSelector selector({"wss://a", "   ", "ws://bad", "wss://b"});
  Log::SetSink(nullptr);
  ASSERT_EQ(selector.Endpoints().size(), 2u);
  EXPECT_EQ(selector.Endpoints()[1].host, "b");
  std::lock_guard<std::mutex> lock(g_linesMutex);
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "TransportRdv rendezvous endpoint skipped, malformed entry=ws://bad"}));
}

TEST(EndpointsTest, DialOrderFollowsPreferenceAndDraining) {
  EndpointSelector selector({"wss://a", "wss://b", "wss://c"});
  using Order = std::vector<size_t>;
  EXPECT_EQ(selector.DialOrder(), (Order{0, 1, 2}));
  EXPECT_TRUE(selector.PreferUrl("wss://b"));
  // The preferred endpoint moves to the front and the others keep their list order.
  EXPECT_EQ(selector.DialOrder(), (Order{1, 0, 2}));
  selector.MarkDraining(1);
  // Endpoint 1 is preferred and draining at once; draining wins and sends it to the end.
  EXPECT_EQ(selector.DialOrder(), (Order{0, 2, 1}));
  selector.MarkConnected(2);
  // Connecting to 2 makes it preferred and also ends the draining of 1, which returns to its usual
  // place.
  EXPECT_EQ(selector.DialOrder(), (Order{2, 0, 1}));
  // Urls are compared with case, and a failed call leaves 2 preferred.
  EXPECT_FALSE(selector.PreferUrl("wss://B"));
  EXPECT_EQ(selector.DialOrder(), (Order{2, 0, 1}));
  EXPECT_TRUE(EndpointSelector({}).DialOrder().empty());
}

TEST(EndpointsTest, StickyMemoryIsKeyedByTheExactList) {
  // The memory lasts as long as the process: lists of their own on every run of the test.
  static int run = 0;
  // run is raised here, in a statement of its own, so that the next line uses the same number.
  const std::string a = "wss://sticky-a" + std::to_string(++run);
  const std::string b = "wss://sticky-b" + std::to_string(run);
  // The space in front of b makes this list differ from its trimmed form, which the lookup of {a,
  // b} below depends on.
  const std::vector<std::string> list = {a, " " + b};
  EXPECT_EQ(RememberedEndpoint(list), "");
  RememberEndpoint(list, b);
  EXPECT_EQ(RememberedEndpoint(list), b);
  EXPECT_EQ(RememberedEndpoint({a, b}), ""); // untrimmed key
  EXPECT_EQ(RememberedEndpoint({a}), "");
}

} // namespace
} // namespace Quorvane::Transport::Rendezvous
