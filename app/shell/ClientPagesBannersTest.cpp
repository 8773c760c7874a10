// The product page's banners and the machine list around a session, in real WebKitGTK under Xvfb
// with the real bridge and shell on fakes: a banner goes when what it reports is over, a failed
// connect offers the retry its error surface asks for, the open session's machine offers its
// stream rather than a second connect, and stacked banners cover none of the page.

#include "app/shell/testing/ClientPagesFixture.h"

#include <algorithm>
#include <utility>

using namespace Quorvane;
using namespace Quorvane::Shell;
using namespace Quorvane::Shell::Testing;

namespace {

// A suite of its own: a page fresh from sign-in, with no banner left by another suite's tests.
class ClientPagesBanners : public ClientPages {
protected:
  static bool Shows(const std::string& selector) {
    return Page("return !!document.querySelector(" + Json(selector).dump() + ");") == true;
  }
  // The connect the page asked for last, once the shell has made its flow.
  static std::shared_ptr<FakeConnectFlow> NextFlow(size_t before) {
    EXPECT_TRUE(Spin([&] { return e->flows.size() > before && e->flows.back()->done; }));
    return e->flows.size() > before ? e->flows.back() : nullptr;
  }
  static void ComeUp(const std::shared_ptr<FakeConnectFlow>& flow) {
    e->stream.connection.Set(ConnectionState{ConnectionKind::connected, 0});
    flow->Finish(ConnectReport{true, false, "connected", "t", std::nullopt, 800, {{"ok", true}}});
  }
};

Json Failure(const std::string& code, const std::string& title, const std::string& retryLabel,
             bool reauth = false) {
  Json surface = {{"code", code},
                  {"title", title},
                  {"message", "Try again."},
                  {"retryLabel", retryLabel},
                  {"showRetry", true},
                  {"triggersReauth", reauth},
                  {"showTraceId", true},
                  {"traceId", "tr-1"}};
  return {{"ok", false}, {"cancelled", false}, {"code", code}, {"surface", surface}};
}

// One person's evening: connect, the session's card, disconnect, a failed connect and its retry,
// a Cancel of the reconnecting, and a connect asked for at launch for a machine not theirs.
TEST_F(ClientPagesBanners, BannersLastWhileTheirNewsHoldsAndTheOpenMachineOffersItsStream) {
  auto* view = e->window->View();
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  e->machines.next = {
      true, {TestMachine("m-ready", "Studio"), TestMachine("m-two", "Lab")}, false, 0, "", "", ""};
  Click(view, "#refresh-machines");
  ASSERT_TRUE(WaitText(view, "#machines", "Lab"));

  // Live: the machine's card says so and brings its stream forward; no connect to it, and the
  // other machine's connect waits for this session's end.
  size_t flows = e->flows.size();
  Click(view, "[data-uuid='m-ready'] .connect");
  auto flow = NextFlow(flows);
  ASSERT_TRUE(flow);
  ComeUp(flow);
  ASSERT_TRUE(WaitText(view, "[data-uuid='m-ready'] .label", "Connected"));
  EXPECT_FALSE(Shows("[data-uuid='m-ready'] .connect"));
  EXPECT_EQ(Page("return document.querySelector(\"[data-uuid='m-two'] .connect\").disabled;"),
            true);
  e->surface.calls.clear();
  Click(view, "[data-uuid='m-ready'] .show-stream");
  ASSERT_TRUE(Spin(
      [] { return std::count(e->surface.calls.begin(), e->surface.calls.end(), "front") > 0; }));

  // Ended by the person: told, and gone once a new connect starts.
  Click(view, "[data-uuid='m-ready'] .disconnect");
  ASSERT_TRUE(Spin([] {
    const auto& calls = e->controls.calls;
    return std::find(calls.begin(), calls.end(), "disconnect") != calls.end();
  }));
  e->stream.connection.Set(ConnectionState{ConnectionKind::disconnected, 0});
  ASSERT_TRUE(WaitText(view, "#session-ended", "You disconnected."));
  ASSERT_TRUE(Spin([] { return Shows("[data-uuid='m-ready'] .connect"); }));
  flows = e->flows.size();
  Click(view, "[data-uuid='m-ready'] .connect");
  flow = NextFlow(flows);
  ASSERT_TRUE(flow);
  EXPECT_FALSE(Shows("#session-ended"));

  // Failed: the surface's retry, with its own label, connects again and the banner goes.
  flow->Finish(ConnectReport{false, false, "connecting", "tr-1", "timeout", 900,
                             Failure("timeout", "Couldn't connect", "Try again")});
  ASSERT_TRUE(WaitText(view, "#connect-error .retry", "Try again"));
  flows = e->flows.size();
  Click(view, "#connect-error .retry");
  flow = NextFlow(flows);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->machine, "m-ready");
  EXPECT_FALSE(Shows("#connect-error"));
  ComeUp(flow);
  ASSERT_TRUE(WaitText(view, "[data-uuid='m-ready'] .label", "Connected"));

  // The reconnecting given up with Cancel is told as that, not as a disconnect; a session that
  // comes up again ends the news.
  e->stream.connection.Set(ConnectionState{ConnectionKind::reconnecting, 1});
  e->stream.endCode = "reconnect_cancelled";
  e->stream.connection.Set(ConnectionState{ConnectionKind::disconnected, 0});
  ASSERT_TRUE(WaitText(view, "#session-ended", "You stopped reconnecting"));
  EXPECT_EQ(Text(view, "#session-ended").find("You disconnected"), std::string::npos);
  e->shell->Emit("sessionLive", Json{{"machineUuid", "m-two"}, {"reconnecting", false}});
  ASSERT_TRUE(Spin([] { return !Shows("#session-ended"); }));
  e->shell->Emit("sessionEnded", Json{{"code", "transport_closed"}});
  ASSERT_TRUE(WaitText(view, "#session-ended", "connection to your machine was lost"));

  // A connect asked for at launch, for a machine that is not the person's: said, with the name
  // asked for; its surface offers no retry, so none is drawn.
  Json notAssigned = Failure("not_assigned", "Machine not assigned", "Try again");
  notAssigned["surface"]["showRetry"] = false;
  e->shell->Emit("launchConnectFailed", Json{{"machine", "Nobody's box"}, {"reply", notAssigned}});
  ASSERT_TRUE(WaitText(view, "#connect-error", "Machine not assigned"));
  EXPECT_NE(Text(view, "#connect-error").find("“Nobody's box”"), std::string::npos);
  EXPECT_FALSE(Shows("#connect-error .retry"));
}

// A machine that was off when the list was last drawn: the connect powers it on, and when the
// session ends the list drawn at once (before the end's own list answer) shows it as it is, not
// as the list before the connect had it.
TEST_F(ClientPagesBanners, AtASessionsEndTheListShowsTheMachineAsTheSessionLeftIt) {
  auto* view = e->window->View();
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  e->machines.views["m-ready"] =
      MachineStateView{MachineState::offline, "Powered off", "", "Power on and connect", true};
  Click(view, "#refresh-machines");
  ASSERT_TRUE(WaitText(view, "[data-uuid='m-ready'] .label", "Powered off"));

  const size_t flows = e->flows.size();
  Click(view, "[data-uuid='m-ready'] .connect");
  auto flow = NextFlow(flows);
  ASSERT_TRUE(flow);
  e->machines.views.erase("m-ready"); // the connect powered it on
  const int fetchesBefore = e->machines.fetches;
  ComeUp(flow);
  ASSERT_TRUE(WaitText(view, "[data-uuid='m-ready'] .label", "Connected"));
  // The page asks for the list again once the session is up; a page that does not is seen below,
  // by what it draws at the end.
  Spin([&] { return e->machines.fetches > fetchesBefore; });

  // The end's own list question is held, so what is drawn is the list the page already had.
  e->machines.hold = true;
  e->stream.connection.Set(ConnectionState{ConnectionKind::disconnected, 0});
  ASSERT_TRUE(WaitText(view, "#session-ended", "Session ended"));
  ASSERT_TRUE(Spin([] { return Shows("[data-uuid='m-ready'] .connect"); }));
  EXPECT_EQ(Text(view, "[data-uuid='m-ready'] .label"), "Ready");
  EXPECT_EQ(Text(view, "[data-uuid='m-ready'] .connect"), "connect");
  e->machines.hold = false;
  for (auto& answer : std::exchange(e->machines.held, {}))
    answer();
}

// Three banners stacked over the diagnostics page: every row's every cell, and every header tab,
// is the element under each point across its middle, wherever the page is scrolled to.
TEST_F(ClientPagesBanners, StackedBannersCoverNoDiagnosticsRow) {
  auto* view = e->window->View();
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  Json rows = Json::array();
  for (int i = 0; i < 30; ++i)
    rows.push_back({{"id", "row" + std::to_string(i)},
                    {"label", "Service " + std::to_string(i)},
                    {"value", "HTTP 503"},
                    {"status", "error"},
                    {"reason", "The service answered HTTP 503 on its health address, so this "
                               "computer could not tell whether the service itself or the way "
                               "to it is at fault; the other rows say which services did answer "
                               "and which did not."}});
  e->diagnostics.report = Json{{"ok", true}, {"rows", rows}, {"endpointsSource", "built-in"}};
  Click(view, "[data-tab='diagnostics']");
  ASSERT_TRUE(Spin([] { return Shows("#diag-run"); }));
  Click(view, "#diag-run");
  ASSERT_TRUE(WaitText(view, "#diag-rows", "Service 29"));
  e->health.Get()->RecordRefused(Health::HealthSource::api);
  e->health.Get()->RecordRefused(Health::HealthSource::rendezvous);
  ASSERT_TRUE(Spin([] { return Shows("#network"); }));
  e->shell->Emit("sessionEnded", Json{{"code", "transport_closed"}});
  e->shell->Emit("launchConnectFailed",
                 Json{{"machine", "x"}, {"reply", Failure("timeout", "Couldn't connect", "")}});
  ASSERT_TRUE(
      Spin([] { return Page("return document.querySelectorAll('.banner').length;") == 3; }));
  // Each cell brought to the bottom edge of the window in turn (the page is taller than the
  // window), where a banner laid over the page would sit.
  Json covered =
      Page("const out = [];"
           "for (const el of document.querySelectorAll('#diag-rows td, nav .tab')) {"
           "  el.scrollIntoView({block: 'end'});"
           "  const r = el.getBoundingClientRect();"
           "  for (const f of [0.1, 0.3, 0.5, 0.7, 0.9]) {"
           "    const at = document.elementFromPoint(r.left + r.width * f,"
           "                                         r.top + r.height / 2);"
           "    if (!at || !el.contains(at)) { out.push(el.textContent.slice(0, 24)); break; }"
           "  }"
           "}"
           "window.scrollTo(0, 0); return out;");
  EXPECT_EQ(covered, Json::array());
  e->health.Get()->Record(Health::HealthSource::api, true);
  e->health.Get()->Record(Health::HealthSource::rendezvous, true);
}

} // namespace
