// What a person types on the Support tab against the events that reach the page meanwhile, in
// real WebKitGTK under Xvfb: nothing that leaves the same person signed in may take the text or
// the keyboard away, and what is unsent outlives the tab drawn again but not the person.

#include "app/shell/testing/ClientPagesFixture.h"

#include <utility>

using namespace Quorvane;
using namespace Quorvane::Shell;
using namespace Quorvane::Shell::Testing;

namespace {

// The report the Support tab lists: unread, so opening it marks it seen as a person's would.
Json Report(const std::string& reference, int unread) {
  return {{"reference", reference},
          {"title", "Frozen"},
          {"unread", unread},
          {"replies", {{{"author", "Ana"}, {"body", "Try again"}}}}};
}

class ClientPagesTyping : public ClientPages {
protected:
  // Signed in and on the Support tab, drawn anew.
  static void OnSupport(const Json& reports) {
    auto* view = e->window->View();
    ASSERT_NO_FATAL_FAILURE(SignedIn());
    e->support.answer = Json{{"ok", true}, {"reports", reports}, {"unread", 0}};
    Click(view, "[data-tab='about']");
    ASSERT_TRUE(WaitText(view, "#about-version", "Version"));
    Click(view, "[data-tab='support']");
    ASSERT_TRUE(WaitText(view, "#reports", "R-9"));
  }
  // Types as the keyboard would (the value, then the page's input event) into `selector`, which
  // keeps the keyboard; the element is remembered as `window.typedInto`.
  static void TypeInto(const std::string& selector, const std::string& text) {
    Page("const el = document.querySelector(" + Json(selector).dump() + "); el.focus();" +
         "el.value = " + Json(text).dump() + "; el.dispatchEvent(new Event('input'));" +
         "window.typedInto = el; return true;");
  }
  // Where the typing stands: the element typed into still on the page, holding the keyboard,
  // and its text.
  static Json Typing() {
    return Page("const el = window.typedInto;"
                "return [el.isConnected, document.activeElement === el, el.value];");
  }
};

// Each event that leaves the same person signed in arrives while a reply is half-typed in an
// opened report; the page must neither redraw the box away nor move the keyboard.
TEST_F(ClientPagesTyping, EventsForTheSamePersonKeepAHalfTypedReply) {
  ASSERT_NO_FATAL_FAILURE(OnSupport(Json::array({Report("R-9", 1)})));
  Page("document.querySelector(\"details[data-reference='R-9']\").open = true; return true;");
  ASSERT_TRUE(Spin([] {
    return std::find(e->support.calls.begin(), e->support.calls.end(), "markSeen R-9") !=
           e->support.calls.end();
  }));
  TypeInto("details[data-reference='R-9'] textarea", "It happens on every st");
  struct Case {
    const char* what;
    std::string event;
    std::function<Json()> payload;
    bool asksForMachines; // the page looks at the list again: the sign that it has handled it
  };
  const Case cases[] = {
      {"the session told again", "authState", [] { return e->shell->AuthState(); }, true},
      {"the client view looked at again", "clientView", [] { return e->shell->ClientViewState(); },
       true},
      {"a notification's show-me for this report", "openReports",
       [] {
         return Json{{"reference", "R-9"}};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fetches = e->machines.fetches;
    e->shell->Emit(c.event, c.payload());
    if (c.asksForMachines) {
      ASSERT_TRUE(Spin([&] { return e->machines.fetches > fetches; }));
    }
    EXPECT_EQ(Typing(), Json::array({true, true, "It happens on every st"}));
    EXPECT_EQ(Page("return document.querySelector(\"details[data-reference='R-9']\").open;"), true);
  }
}

// A redraw the person asks for (away to another tab and back) brings the unsent bug report and
// reply back; another person signing in on the same page sees none of it.
TEST_F(ClientPagesTyping, UnsentTextOutlivesTheTabButNotThePerson) {
  ASSERT_NO_FATAL_FAILURE(OnSupport(Json::array({Report("R-9", 0)})));
  TypeInto("#bug-title", "Frozen after wake");
  TypeInto("#bug-description", "Since the update");
  TypeInto("details[data-reference='R-9'] textarea", "Still frozen");
  Json typed = Json::array({"Frozen after wake", "Since the update", "Still frozen"});
  const char* fields = "return [document.querySelector('#bug-title').value,"
                       "document.querySelector('#bug-description').value,"
                       "document.querySelector(\"details[data-reference='R-9'] textarea\").value];";
  auto* view = e->window->View();
  Click(view, "[data-tab='about']");
  ASSERT_TRUE(WaitText(view, "#about-version", "Version"));
  Click(view, "[data-tab='support']");
  ASSERT_TRUE(WaitText(view, "#reports", "R-9"));
  EXPECT_EQ(Page(fields), typed);
  std::string mine = Text(view, "header .user");

  Json me = e->shell->AuthState();
  Json other = me;
  other["user"] = {{"email", "other@example.test"}, {"name", "Other"}};
  e->shell->Emit("authState", Json{{"authenticated", false}});
  ASSERT_TRUE(Spin([] { return Page("return !!document.querySelector('#signin');") == true; }));
  e->shell->Emit("authState", other);
  ASSERT_TRUE(WaitText(view, "header", "Other"));
  Click(view, "[data-tab='support']");
  ASSERT_TRUE(WaitText(view, "#reports", "R-9"));
  EXPECT_EQ(Page(fields), Json::array({"", "", ""}));
  // The page is left to the person the shell holds, as the other tests expect it.
  e->shell->Emit("authState", me);
  ASSERT_TRUE(WaitText(view, "header .user", mine));
}

// A report still being sent when the tab is drawn again (away and back while diagnostics are
// collected): the form drawn anew shows the wait and offers no second Send, and it is the one
// told how the send went, emptied for the next report.
TEST_F(ClientPagesTyping, AReportBeingSentOutlivesTheTabDrawnAgain) {
  ASSERT_NO_FATAL_FAILURE(OnSupport(Json::array({Report("R-9", 0)})));
  TypeInto("#bug-title", "Frozen after wake");
  TypeInto("#bug-description", "Since the update");
  e->support.holdSubmits = true;
  auto* view = e->window->View();
  Click(view, "#bug-submit");
  ASSERT_TRUE(Spin([] { return bool(e->support.heldSubmit); }));
  Click(view, "[data-tab='about']");
  ASSERT_TRUE(WaitText(view, "#about-version", "Version"));
  Click(view, "[data-tab='support']");
  ASSERT_TRUE(WaitText(view, "#reports", "R-9"));
  const char* form = "return [document.querySelector('#bug-submit').disabled,"
                     "!!document.querySelector('#bug-wait #bug-progress'),"
                     "document.querySelector('#bug-title').value,"
                     "document.querySelector('#bug-description').value];";
  EXPECT_EQ(Page(form), Json::array({true, true, "Frozen after wake", "Since the update"}));

  auto answer = std::exchange(e->support.heldSubmit, nullptr);
  e->support.holdSubmits = false;
  answer(Json{{"ok", true}, {"reference", "R-10"}});
  EXPECT_TRUE(WaitText(view, "#bug-status", "Report R-10 sent."));
  EXPECT_EQ(Page(form), Json::array({false, false, "", ""}));
}

} // namespace
