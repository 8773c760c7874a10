// The lab account service's control routes (see LabAccounts.h).
#include "lab/accounts/LabAccounts.h"

namespace Quorvane::Lab {

namespace {
using nlohmann::json;

// These routes let a person or a test steer the running service over HTTP: Control cuts the prefix
// off the path, answers the request listing, and otherwise parses a JSON object and hands its
// fields to the class's own methods or to the server's scripting and pausing. Input it cannot use
// becomes a 400 with an "error" text, built here, whether a check refuses it or the JSON library
// throws. The listing is answered before the POST check because it is the one GET route and has no
// body to parse.
HttpsReply Bad(const std::string& why) {
  return HttpsReply::Json(400, json{{"error", why}}.dump());
}

// Nullopt means the entry is not an object or its kind is unknown, and Control turns that into a
// 400. A field of the wrong type, such as a text "status", throws instead and ends in Control's
// catch. {"status":502} alone gives a JSON reply with status 502 and an empty body.
std::optional<HttpsReply> ScriptedReplyFrom(const json& r) {
  if (!r.is_object())
    return std::nullopt;
  int status = r.value("status", 200);
  // Only a string counts as a body: {"body":{"a":1}} yields an empty one, so JSON has to be passed
  // as quoted text.
  std::string body =
      r.contains("body") && r["body"].is_string() ? r["body"].get<std::string>() : std::string();
  std::string kind = r.value("kind", "json");
  if (kind == "json")
    return HttpsReply::Json(status, body);
  // The scripted status is not used for this kind.
  if (kind == "html")
    return body.empty() ? HttpsReply::Html() : HttpsReply::Html(body);
  if (kind == "hang")
    return HttpsReply::Hang(r.value("hangMs", -1), status, body);
  if (kind == "drop")
    return HttpsReply::Drop();
  return std::nullopt;
}
} // namespace

// The path must start with the control prefix, since its length is cut off unchecked:
// "/lab/script" becomes "script".
HttpsReply LabAccounts::Control(const HttpsRequest& request) {
  const std::string what = request.path.substr(std::string(kControlPrefix).size());
  if (what == "requests" && request.method == "GET") {
    json list = json::array();
    for (const auto& r : server_.Requests()) {
      // Control calls are skipped, so the list shows the service's traffic and not the steering of
      // it.
      if (r.path.rfind(kControlPrefix, 0) == 0)
        continue;
      // Bearer tokens stay out of the listing.
      list.push_back({{"method", r.method},
                      {"path", r.path},
                      {"status", r.status},
                      {"traceId", r.Header("X-Quorvane-Trace-Id").value_or("")},
                      {"bearer", r.Header("Authorization").has_value()}});
    }
    return HttpsReply::Json(200, list.dump());
  }
  if (request.method != "POST")
    return HttpsReply::Status(405);
  json body;
  try {
    body = json::parse(request.body);
  } catch (const json::exception&) {
    return Bad("body is not JSON");
  }
  // The tenant route stores the body whole without reading a field, so this check is what keeps an
  // array or a number out of the settings.
  if (!body.is_object())
    return Bad("body is not an object");
  try {
    if (what == "access-tokens") {
      std::string user = body.at("userId").get<std::string>();
      double lifetime = body.value("lifetimeSeconds", 3600.0);
      return HttpsReply::Json(200, json{{"accessToken", IssueAccessToken(user, lifetime)}}.dump());
    }
    if (what == "machines") {
      json machine = body.at("machine");
      if (!machine.is_object())
        return Bad("machine is not an object");
      AddMachine(body.at("userId").get<std::string>(), std::move(machine));
      return HttpsReply::Json(200, "{}");
    }
    if (what == "pause") {
      // The service stops answering for a while (its own control routes go on).
      const double seconds = body.at("seconds").get<double>();
      // Written as a negated range so that NaN would be refused too. The upper bound keeps the
      // cast below small: 3600 s is 3600000 ms, and 0.5 s is 500.
      if (!(seconds >= 0 && seconds <= 3600))
        return Bad("seconds must lie in 0...3600");
      server_.Pause(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)),
                    kControlPrefix);
      return HttpsReply::Json(200, "{}");
    }
    if (what == "tenant") {
      // The tenant's settings as an administrator sets them in the portal: the client view and
      // the menu tab the validation route answers with from now on.
      SetTenantSettings(std::move(body));
      return HttpsReply::Json(200, "{}");
    }
    if (what == "script") {
      std::vector<HttpsReply> replies;
      // The whole list is converted before the server gets any of it, so one bad entry leaves the
      // route's script as it was.
      for (const auto& r : body.at("replies")) {
        auto reply = ScriptedReplyFrom(r);
        if (!reply)
          return Bad("a reply is not understood");
        replies.push_back(std::move(*reply));
      }
      std::string path = body.at("path").get<std::string>();
      // rfind with position 0 is a prefix test; it keeps a script from taking over the control
      // routes themselves.
      if (path.rfind("/api/", 0) != 0)
        return Bad("only the service's routes can be scripted");
      server_.Script(path, std::move(replies));
      return HttpsReply::Json(200, "{}");
    }
  } catch (const json::exception& e) {
    // A missing field or one of the wrong type, thrown by at(), get() or value() above, arrives
    // here.
    return Bad(e.what());
  }
  return HttpsReply::Status(404);
}

} // namespace Quorvane::Lab
