/*
 * Checks a JSON config and then carries out a connect attempt with what it holds. Run records the
 * start time, subscribes to the manager's connection state and dials; the state callback decides
 * between success and failure. Each ending, Cancel included, goes through Finish, which acts only
 * while done_ is set and clears it, so the outcome is reported once per Run.
 */
#include "app/entry/LabConnectFlow.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace Quorvane::Entry {

std::optional<LabClientConfig> ParseLabClientConfig(const std::string& text, std::string* error) {
  // The last argument turns parse exceptions off; bad text yields a discarded value, tested below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  auto fail = [&](const char* why) -> std::optional<LabClientConfig> {
    if (error)
      *error = why;
    return std::nullopt;
  };
  if (j.is_discarded() || !j.is_object())
    return fail("the lab config is not a JSON object");
  LabClientConfig config;
  const auto urls = j.find("rendezvousUrls");
  if (urls == j.end() || !urls->is_array())
    return fail("the lab config has no rendezvousUrls list");
  // Entries that are empty or not strings are dropped, and the list fails only if nothing is left.
  for (const auto& url : *urls)
    if (url.is_string() && !url.get<std::string>().empty())
      config.rendezvousUrls.push_back(url.get<std::string>());
  if (config.rendezvousUrls.empty())
    return fail("the lab config names no rendezvous URL");
  const auto machine = j.find("machineId");
  const auto token = j.find("sessionToken");
  if (machine == j.end() || !machine->is_string() || machine->get<std::string>().empty())
    return fail("the lab config has no machineId");
  if (token == j.end() || !token->is_string() || token->get<std::string>().empty())
    return fail("the lab config has no sessionToken");
  config.machineId = *machine;
  config.sessionToken = *token;
  return config;
}

std::optional<LabClientConfig> ReadLabClientConfig(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error)
      *error = "cannot read the lab config " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseLabClientConfig(text.str(), error);
}

LabConnectFlow::LabConnectFlow(std::shared_ptr<Stream::StreamManager> manager,
                               LabClientConfig config, std::string traceId)
    : manager_(std::move(manager)), config_(std::move(config)), traceId_(std::move(traceId)) {}

int64_t LabConnectFlow::ElapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started_)
      .count();
}

void LabConnectFlow::Stage(const std::string& stage, const std::string& detail) {
  // Kept even when no listener is set, since the outcome carries it.
  lastStage_ = stage;
  if (onStage_)
    onStage_(stage, ElapsedMs(), detail);
}

void LabConnectFlow::Run(const std::string& machineUuid,
                         std::function<void(Shell::ConnectOutcome)> done) {
  started_ = std::chrono::steady_clock::now();
  done_ = std::move(done);
  if (machineUuid != config_.machineId) {
    Stage("failed", "the lab has no machine " + machineUuid);
    return Finish(false, false, "machine_not_found");
  }
  Stage("connecting");
  // A strong pointer in the callback would make a cycle, as the flow owns the subscription through
  // watch_.
  std::weak_ptr<LabConnectFlow> weak = weak_from_this();
  // A disconnected state counts as failure only after connecting was seen, because the manager may
  // still show disconnected from before the dial.
  watch_ = manager_->connectionStateValue().Subscribe([weak](const Stream::ConnectionState& s) {
    auto self = weak.lock();
    if (!self || !self->done_)
      return;
    using K = Stream::ConnectionState::Kind;
    if (s.kind == K::connecting)
      self->sawConnecting_ = true;
    else if (s.kind == K::connected)
      self->Finish(true, false, std::nullopt);
    else if (s.kind == K::disconnected && self->sawConnecting_)
      self->Finish(false, false,
                   self->manager_->brokerFailureCode.empty() ? std::string("connect_failed")
                                                             : self->manager_->brokerFailureCode);
  });
  // Dialled after subscribing, so that the state changes it causes are observed.
  manager_->connectViaBroker(config_.machineId, config_.sessionToken, config_.rendezvousUrls,
                             traceId_);
}

void LabConnectFlow::Cancel() {
  if (!done_)
    return;
  manager_->disconnect();
  Finish(false, true, std::nullopt);
}

void LabConnectFlow::Finish(bool ok, bool cancelled, std::optional<std::string> code) {
  if (!done_)
    return;
  // A cancelled run reports no further stage and keeps the last one it reached. The unknown
  // machine has already reported "failed", so that is not repeated.
  if (ok)
    Stage("connected");
  else if (!cancelled && lastStage_ != "failed")
    Stage("failed", code.value_or(""));
  // Stops the watch before done runs, so later state changes no longer reach this run.
  watch_.Cancel();
  Shell::ConnectOutcome outcome;
  outcome.ok = ok;
  outcome.cancelled = cancelled;
  outcome.lastStage = lastStage_;
  outcome.traceId = traceId_;
  outcome.errorCode = code;
  outcome.totalMs = ElapsedMs();
  outcome.dictionary = {{"ok", ok}, {"stage", lastStage_}, {"traceId", traceId_}};
  if (code)
    outcome.dictionary["code"] = *code;
  // A moved-from std::function has no specified content, so done_ is cleared by hand. That happens
  // before the call, so a Cancel made from inside the callback finds nothing to do.
  auto done = std::move(done_);
  done_ = nullptr;
  done(std::move(outcome));
}

} // namespace Quorvane::Entry
