// The catalogue's selection rows, the authorisation wording, maintenance, the dictionary and the
// support text.
#include "app/account/ErrorSurface.h"

#include <gtest/gtest.h>

using namespace Quorvane::Account;

namespace {
// Flags as a string of letters: s(uppressed) r(etry) c(ontact) a(uth) o(ffline) t(race) y (cop)y.
std::string Flags(const ErrorSurface& s) {
  // Letters are added in the fixed order s, r, c, a, o, t, y, so expected strings must use that
  // order too: "rcty" can match, "ryct" cannot.
  std::string f;
  f += s.suppressed ? "s" : "";
  f += s.showRetry ? "r" : "";
  f += s.showSupportContact ? "c" : "";
  f += s.triggersReauth ? "a" : "";
  f += s.rendersAsOfflineState ? "o" : "";
  f += s.showTraceId ? "t" : "";
  f += s.showCopyButton ? "y" : "";
  return f;
}

// One expected outcome. The message is left out and checked separately for a few codes.
struct Row {
  std::string code, title, retryLabel;
  ErrorSeverity severity;
  std::string flags;
};
} // namespace

// Several rows use a code that is not the first in its catalogue entry, such as "token_expired"
// (second of three) and "cert_tenant_mismatch" (third). They would fail if the lookup compared
// only the first code.
TEST(ErrorSurface, CatalogueRows) {
  const std::string fallback = "Couldn't connect";
  Row rows[] = {
      {"token_expired", "Please sign in again", "Sign in", ErrorSeverity::normal, "ra"},
      {"cert_tenant_mismatch", "Machine assignment problem", "Try again", ErrorSeverity::normal,
       "rcty"},
      {"not_assigned", "Machine not assigned", "Try again", ErrorSeverity::normal, "ty"},
      {"network", "Couldn't reach Quorvane", "Try again", ErrorSeverity::normal, "rty"},
      {"host_offline", "Machine is off", "Power on and connect", ErrorSeverity::advisory, "o"},
      {"binding_failed", "This machine could not be verified", "", ErrorSeverity::alarming, "cty"},
      {"relay_unavailable", "", "", ErrorSeverity::advisory, "s"},
      {"cert_expired", "Couldn't verify this machine's certificate", "Try again",
       ErrorSeverity::alarming, "rcty"},
      {"trust_unverifiable", "Couldn't verify this machine", "Try again", ErrorSeverity::normal,
       "rcty"},
      {"device_network", "This device's network connection dropped", "Try again",
       ErrorSeverity::normal, "rty"},
      // Known to the broker but not named in the table, other codes, case and empty: default.
      {"quota_exceeded", fallback, "Try again", ErrorSeverity::normal, "rty"},
      {"transport_closed", fallback, "Try again", ErrorSeverity::normal, "rty"},
      {"TOKEN_EXPIRED", fallback, "Try again", ErrorSeverity::normal, "rty"},
      {"", fallback, "Try again", ErrorSeverity::normal, "rty"},
  };
  for (const auto& r : rows) {
    // Fixed non-empty ids show that they pass through for every kind of row, the suppressed and
    // default ones included.
    auto s = ErrorSurface::ForCode(r.code, "trace", "sess");
    // The code must come back as given, even when the default row supplied the wording; "" stays
    // "" here, unlike in ForAuthorisation.
    EXPECT_EQ(s.code, r.code);
    // The streamed code names the failing row, since all rows share these lines.
    EXPECT_EQ(s.title, r.title) << r.code;
    EXPECT_EQ(s.retryLabel, r.retryLabel) << r.code;
    EXPECT_EQ(s.severity, r.severity) << r.code;
    EXPECT_EQ(Flags(s), r.flags) << r.code;
    EXPECT_EQ(s.traceId, "trace");
    EXPECT_EQ(s.sessionId, "sess");
  }
  // Pins a full sentence that is split across literals in the catalogue, so a space lost at a join
  // would show up here.
  EXPECT_EQ(ErrorSurface::ForCode("trust_unverifiable").message,
            "Quorvane couldn't confirm the certificate authorities for this machine's "
            "organisation are current. Try again, and contact support if it keeps happening.");
  // The default message differs from that of "service_unavailable" although both have the same
  // title, so the title alone would not tell the two rows apart.
  EXPECT_EQ(ErrorSurface::ForCode("whatever").message,
            "Couldn't connect to this machine. Try again, and contact support if it keeps "
            "happening.");
}

// The first five rows take their wording from the authorisation table. The last two are absent
// from it and must come through ForCode unchanged, including the alarming severity and the empty
// retry label.
TEST(ErrorSurface, AuthorisationWordingOverridesFiveCodes) {
  Row rows[] = {
      {"token_invalid", "Connection not authorised", "Try again", ErrorSeverity::normal, "ty"},
      {"token_expired", "Couldn't connect", "Try again", ErrorSeverity::normal, "rty"},
      {"token_replayed", "Couldn't connect", "Try again", ErrorSeverity::normal, "rty"},
      {"host_offline", "Machine not connected", "Try again", ErrorSeverity::normal, "rty"},
      {"relay_unavailable", "Couldn't connect", "Try again", ErrorSeverity::normal, "rty"},
      {"rate_limited", "Too many attempts", "Try again", ErrorSeverity::normal, "rty"},
      {"cert_cn_mismatch", "This machine could not be verified", "", ErrorSeverity::alarming,
       "cty"},
  };
  for (const auto& r : rows) {
    // "host_offline" is the clearest contrast with the catalogue test: there it gives "o" with
    // advisory severity, here "rty" with normal severity.
    auto s = ErrorSurface::ForAuthorisation(r.code, "t1", "s1");
    EXPECT_EQ(s.code, r.code);
    EXPECT_EQ(s.title, r.title) << r.code;
    EXPECT_EQ(s.retryLabel, r.retryLabel) << r.code;
    EXPECT_EQ(s.severity, r.severity) << r.code;
    EXPECT_EQ(Flags(s), r.flags) << r.code;
    EXPECT_EQ(s.sessionId, "s1");
  }
  // The catalogue's text for this code announces a new sign-in, so this fails if the lookup order
  // is ever reversed.
  EXPECT_EQ(ErrorSurface::ForAuthorisation("token_expired").message,
            "This connection's authorisation expired before it was used. Try again.");
  // Both spellings of a missing code are rewritten to "internal" before any lookup, and then get
  // the default row.
  for (const char* empty : {"", "unknown"}) {
    auto s = ErrorSurface::ForAuthorisation(empty);
    EXPECT_EQ(s.code, "internal");
    EXPECT_EQ(s.title, "Couldn't connect");
    EXPECT_EQ(Flags(s), "rty");
  }
}

TEST(ErrorSurface, MaintenanceDictionaryAndCopyText) {
  // An empty message selects the built-in sentence, and "abc" supplies the trace id for the copy
  // text below.
  auto m = ErrorSurface::Maintenance("", "abc");
  EXPECT_EQ(m.code, "maintenance");
  EXPECT_EQ(m.title, "Machine is under maintenance");
  EXPECT_EQ(m.message, "This machine is under maintenance and can't be connected to.");
  EXPECT_EQ(m.severity, ErrorSeverity::advisory);
  EXPECT_EQ(Flags(m), "cty");
  // There is no sessionId line, because Maintenance passes an empty one and CopyText skips empty
  // values.
  EXPECT_EQ(m.CopyText(), "Quorvane connection problem\ncode: maintenance\ntraceId: abc\n"
                          "title: Machine is under maintenance\n"
                          "message: This machine is under maintenance and can't be connected "
                          "to.\n");
  // A message from the caller replaces the built-in sentence entirely; nothing is joined to it.
  EXPECT_EQ(ErrorSurface::Maintenance("Disk swap").message, "Disk swap");

  // The surface keeps its empty code, and only CopyText prints it as "unknown".
  auto empty = ErrorSurface::ForCode("");
  EXPECT_EQ(empty.CopyText(),
            "Quorvane connection problem\ncode: unknown\ntitle: Couldn't connect\nmessage: "
            "Couldn't connect to this machine. Try again, and contact support if it keeps "
            "happening.\n");

  // This row has blank texts and no ids here, so it shows that empty values stay in the dictionary
  // but drop out of the copy text.
  auto suppressed = ErrorSurface::ForCode("relay_unavailable");
  auto d = suppressed.Dictionary();
  // Must be raised whenever Dictionary gains an entry.
  EXPECT_EQ(d.size(), 15u);
  EXPECT_EQ(d["severity"], "advisory");
  EXPECT_EQ(d["suppressed"], true);
  EXPECT_EQ(d["retryLabel"], "");
  EXPECT_EQ(d["traceId"], "");
  EXPECT_EQ(d["sessionId"], "");
  EXPECT_EQ(d["copyText"], "Quorvane connection problem\ncode: relay_unavailable\n");
  // These come from bit tests such as flags & 64, so the check makes sure they reach the JSON as
  // true or false and not as numbers.
  for (const char* key : {"showRetry", "showSupportContact", "triggersReauth",
                          "rendersAsOfflineState", "showTraceId", "showCopyButton"})
    EXPECT_TRUE(d[key].is_boolean()) << key;

  EXPECT_EQ(ErrorSeverityFromText("normal"), ErrorSeverity::normal);
  // Parsing does not fold case.
  EXPECT_EQ(ErrorSeverityFromText("Normal"), std::nullopt);
  EXPECT_EQ(ErrorSeverityFromText("alarming"), ErrorSeverity::alarming);
}
