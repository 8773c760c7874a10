/*
 * Applies a posted JSON order to the running lab. Every field is checked before the world is
 * touched, so a malformed body changes nothing. The path change then goes first because the world
 * can refuse it, and its 409 leaves direct and state unapplied.
 */
#include "lab/up/LabMachineSwitch.h"

#include <nlohmann/json.hpp>

namespace Quorvane::Lab {

namespace {

HttpsReply Switch(LabWorld& world, const HttpsRequest& request) {
  if (request.method != "POST")
    return HttpsReply::Status(405);
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so
  // broken text and a bare array or number get the same 400.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object())
    return HttpsReply::Json(400, R"({"error":"POST {\"state\"?, \"direct\"?, \"path\"?}"})");
  // Empty stands for a request without the key; an explicit empty string fails the check below
  // with 400, so the two cannot be confused.
  std::string state;
  if (body.contains("state")) {
    if (!body["state"].is_string())
      return HttpsReply::Json(400, R"({"error":"state is up, offline, killed or restarting"})");
    state = body["state"].get<std::string>();
    if (state != "up" && state != "offline" && state != "killed" && state != "restarting")
      return HttpsReply::Json(400, R"({"error":"state is up, offline, killed or restarting"})");
  }
  if (body.contains("direct") && !body["direct"].is_boolean())
    return HttpsReply::Json(400, R"({"error":"direct is true or false"})");
  if (body.contains("path") &&
      (!body["path"].is_string() ||
       (body["path"] != "cut" && body["path"] != "whole" && body["path"] != "rebind")))
    return HttpsReply::Json(400, R"({"error":"path is cut, whole or rebind"})");
  if (body.contains("path") &&
      !(body["path"] == "rebind" ? world.RebindDirectPaths()
                                 : world.CutDirectPaths(body["path"] == "cut")))
    return HttpsReply::Json(
        409, R"({"error":"start the lab with --failover or --relay-first to switch paths"})");
  if (body.contains("direct"))
    world.SetDirect(body["direct"].get<bool>());
  // A restarting machine ends its sessions in order and stays on for their renewals.
  if (state == "restarting")
    world.CloseSessions();
  else if (!state.empty())
    world.SetReachable(state == "up");
  // Refused first, then gone: the client's reconnect finds no machine to come back to.
  if (state == "killed")
    world.StopHosts();
  // An empty object passes every check and changes nothing, yet still gets this 200.
  return HttpsReply::Json(200, "{}");
}

} // namespace

void RouteMachineSwitch(LabHttpsServer& https, LabWorld& world) {
  https.Route(kMachineSwitchPath,
              [&world](const HttpsRequest& request) { return Switch(world, request); });
}

} // namespace Quorvane::Lab
