// The terminal operations on a fake helper channel and a fake clock: the gate, the unlock and its
// races, what each helper-backed operation sends and answers, and where the sound calls run.
#include "app/kiosk/TerminalSettings.h"
#include "app/kiosk/TerminalAudio.h"
#include "platform/core/BackgroundWork.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using nlohmann::json;

namespace {

// Nothing is answered here until a test asks for it: Send stores a copy in `sent`, for checks of
// what went out, and keeps the request with its callback in `pending`. A test can thus act while a
// request is in flight and choose which one is answered first.
struct FakeHelper : HelperChannel {
  struct Pending {
    json request;
    double timeout;
    Done done;
  };
  std::deque<Pending> pending;
  std::vector<json> sent;
  void Send(json request, double timeoutSeconds, Done done) override {
    // The copy has to be taken before the next line moves `request` away.
    sent.push_back(request);
    pending.push_back({std::move(request), timeoutSeconds, std::move(done)});
  }
  // Answers the oldest request.
  void Answer(std::optional<json> reply) {
    ASSERT_FALSE(pending.empty());
    // The entry leaves the queue before its callback runs, so a callback that sends a follow-up
    // request finds a queue without the one just answered.
    auto p = std::move(pending.front());
    pending.pop_front();
    p.done(std::move(reply));
  }
  // Completes the latest request and leaves older ones waiting. Unlock depends on this to get its
  // own answer while an earlier operation is still pending.
  void AnswerNewest(std::optional<json> reply) {
    ASSERT_FALSE(pending.empty());
    auto p = std::move(pending.back());
    pending.pop_back();
    p.done(std::move(reply));
  }
};

class TerminalSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The gate reads `kiosk_` afresh at each call, so a test may change it after SetUp. The zone
    // and clock callbacks answer at once, so operations that use them are not held up by a further
    // queue.
    TerminalSettings::Environment env{
        .clock = &clock_,
        .helper = &helper_,
        .kioskGate = [this] { return kiosk_; },
        .log =
            [this](std::string_view text, std::optional<CSLevel> level) {
              // The level is folded into the text so that one string comparison checks both.
              // Levels other than warning look the same as none.
              logs_.push_back(std::string(text) + (level == CSLevel::warning ? " <warning>" : ""));
            },
        .knownZone = [](const std::string& zone,
                        std::function<void(bool)> known) { known(zone == "Europe/Berlin"); },
        .clockState =
            [](const json& lastSync, std::function<void(json)> answer) {
              // `lastSync` is echoed, which lets a test see what the operation passed on from the
              // helper's answer.
              answer(json{{"ok", true}, {"timeZone", "Europe/Berlin"}, {"lastSync", lastSync}});
            }};
    settings_ = std::make_shared<TerminalSettings>(std::move(env));
  }

  // Calls an op and gives its answer: a reply, "unknown" for none, or "pending".
  json Call(const std::string& op, json args = json::array()) {
    // The callback refers to this local, so Call suits only operations that answer before Handle
    // returns. One that waits for the helper or a queue goes through Later.
    json result = "pending";
    settings_->Handle(op, args, [&result](std::optional<json> reply) {
      result = reply ? *reply : json("unknown");
    });
    return result;
  }
  // The callback shares ownership of `out`, so an answer may arrive long after this returns. The
  // returned value is a snapshot, still "pending" if nothing has answered; read `*out` again after
  // the answer.
  json Later(const std::string& op, json args, std::shared_ptr<json> out) {
    settings_->Handle(
        op, args, [out](std::optional<json> reply) { *out = reply ? *reply : json("unknown"); });
    return *out;
  }
  // Goes through a whole unlock request rather than setting state directly, then clears `sent` and
  // `logs_` so that a test sees just its own traffic. Requests that were already pending stay
  // pending.
  void Unlock(const std::string& token = "tok", json expires = 600) {
    auto out = std::make_shared<json>("pending");
    Later("unlock", json::array({"pw"}), out);
    helper_.AnswerNewest(json{{"ok", true}, {"unlockToken", token}, {"expiresInSeconds", expires}});
    ASSERT_EQ((*out)["ok"], true);
    helper_.sent.clear();
    logs_.clear();
  }

  // Members are destroyed in reverse order, so `settings_` lets go before the clock and helper it
  // was given pointers to. Keep it declared after them.
  Platform::FakeClock clock_;
  FakeHelper helper_;
  bool kiosk_ = true;
  std::vector<std::string> logs_;
  std::shared_ptr<TerminalSettings> settings_;
};

TEST_F(TerminalSettingsTest, OutsideTheKioskSessionEveryNameIsNotKiosk) {
  kiosk_ = false;
  // The list mixes gated names, the ungated "status" and "lock", and an unknown one. The same
  // reply for all shows that the kiosk gate is checked before the name is looked up.
  for (const char* op : {"unlock", "status", "lock", "displays", "nope", ""})
    EXPECT_EQ(Call(op), json::parse(R"({"ok":false,"error":"not_kiosk"})")) << op;
  EXPECT_TRUE(helper_.sent.empty());
}

TEST_F(TerminalSettingsTest, WhileLockedEveryGatedNameIsNotUnlockedAndNothingIsSent) {
  // Pins the size of the operation list: adding or removing an operation fails here until the
  // number is changed too.
  ASSERT_EQ(TerminalSettings::Operations().size(), 37u);
  for (const auto& op : TerminalSettings::Operations())
    EXPECT_EQ(Call(op, json::array({json::object()})),
              json::parse(R"({"ok":false,"error":"not_unlocked"})"))
        << op;
  EXPECT_TRUE(helper_.sent.empty());
  // Names match in exact case, and an unknown name gets no reply at all, even while locked,
  // instead of "not_unlocked".
  EXPECT_EQ(Call("Displays"), "unknown");
  EXPECT_EQ(Call("nope"), "unknown");
  EXPECT_EQ(Call("status"), json::parse(R"({"unlocked":false,"expiresInSeconds":0})"));
  // Locking what is already locked succeeds and, as the next check shows, writes no log line.
  EXPECT_EQ(Call("lock"), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(TerminalSettingsTest, UnlockClampsTheHelpersLifetime) {
  struct Case {
    json expires;
    int64_t seconds;
  };
  // Whole numbers are held to 1 to 600: 0 and -5 become 1, 3600 becomes 600, 45 stays. A missing
  // value, the text "30" and the fraction 2.5 are not whole numbers and give 600.
  const Case cases[] = {{0, 1},      {-5, 1},    {3600, 600}, {json(), 600},
                        {"30", 600}, {2.5, 600}, {45, 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires.dump());
    auto out = std::make_shared<json>("pending");
    json answer{{"ok", true}, {"unlockToken", "t"}};
    // Null in the table means the field is left out of the answer, not sent as null.
    if (!c.expires.is_null())
      answer["expiresInSeconds"] = c.expires;
    Later("unlock", json::array(), out);
    // Request and timeout are read before Answer, which takes the entry out of the queue.
    EXPECT_EQ(helper_.pending.back().request, json::parse(R"({"cmd":"unlock","password":""})"));
    EXPECT_EQ(helper_.pending.back().timeout, 90);
    helper_.Answer(answer);
    EXPECT_EQ(*out, (json{{"ok", true}, {"expiresInSeconds", c.seconds}}));
    EXPECT_EQ(logs_.back(), "[Terminal] settings unlocked for " + std::to_string(c.seconds) + "s");
  }
}

TEST_F(TerminalSettingsTest, RefusedAndUnansweredUnlocks) {
  struct Case {
    std::optional<json> answer;
    json reply;
    const char* log;
  };
  // The helper's own error code is passed on unchanged. No answer at all becomes
  // "helper_unreachable" and writes no log line, which the null `log` stands for.
  const Case cases[] = {
      {json{{"ok", false}, {"error", "bad_password"}},
       json{{"ok", false}, {"error", "bad_password"}},
       "[Terminal] unlock refused: bad_password <warning>"},
      {json{{"ok", true}, {"unlockToken", ""}}, json{{"ok", false}, {"error", "failed"}},
       "[Terminal] unlock refused: failed <warning>"},
      {std::nullopt, json{{"ok", false}, {"error", "helper_unreachable"}}, nullptr},
  };
  // Taken before the loop so that each failed attempt meets an unlock in force, whose token is
  // checked at the end.
  Unlock("held");
  for (const auto& c : cases) {
    logs_.clear();
    auto out = std::make_shared<json>("pending");
    Later("unlock", json::array({" Pw "}), out);
    // The password reaches the helper with its spaces and capitals untouched.
    EXPECT_EQ(helper_.pending.back().request["password"], " Pw ");
    helper_.Answer(c.answer);
    EXPECT_EQ(*out, c.reply);
    EXPECT_EQ(logs_.size(), c.log ? 1u : 0u);
    if (c.log) {
      EXPECT_EQ(logs_[0], c.log);
    }
  }
  EXPECT_EQ(settings_->CurrentUnlockToken(), "held"); // the unlock in force stays
}

TEST_F(TerminalSettingsTest, LockDuringAPendingUnlockActsAtOnceAndTheGrantedUnlockIsKept) {
  Unlock("old");
  auto out = std::make_shared<json>("pending");
  Later("unlock", json::array({"pw"}), out);
  EXPECT_EQ(Call("lock"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(Call("status")["unlocked"], false); // at once
  // Lock does not cancel the unlock request in flight, so its grant opens the settings again after
  // the lock.
  helper_.Answer(json{{"ok", true}, {"unlockToken", "late"}, {"expiresInSeconds", 600}});
  EXPECT_EQ((*out)["ok"], true);
  EXPECT_EQ(settings_->CurrentUnlockToken(), "late"); // the token the helper granted
}

TEST_F(TerminalSettingsTest, AStaleNotUnlockedKeepsANewerUnlock) {
  Unlock("old");
  auto out = std::make_shared<json>("pending");
  Later("syncTime", json::array(), out);
  // A request carries the token that was current when it was sent; the unlock below does not
  // change it.
  EXPECT_EQ(helper_.pending.back().request["unlockToken"], "old");
  Unlock("new");
  // Answers the older sync request, sent with "old". Its caller still hears "not_unlocked", but
  // the refusal concerns a token no longer held, so it must not drop "new".
  helper_.Answer(json{{"ok", false}, {"error", "not_unlocked"}});
  EXPECT_EQ(*out, json::parse(R"({"ok":false,"error":"not_unlocked"})"));
  EXPECT_EQ(settings_->CurrentUnlockToken(), "new");

  // The current token refused: locked, and the next gated call sends nothing.
  logs_.clear();
  Later("syncTime", json::array(), out);
  helper_.Answer(json{{"ok", false}, {"error", "not_unlocked"}});
  // The operation's own outcome is logged first, then the lock it causes.
  EXPECT_EQ(logs_, (std::vector<std::string>{"[Terminal] time sync: not_unlocked <warning>",
                                             "[Terminal] settings locked"}));
  helper_.sent.clear();
  EXPECT_EQ(Call("syncTime")["error"], "not_unlocked");
  EXPECT_TRUE(helper_.sent.empty());
}

TEST_F(TerminalSettingsTest, ExpiryOnTheMonotonicClock) {
  Unlock("t", 10);
  clock_.AdvanceSeconds(9.5);
  // With half a second of the 10 left, status already reports 0 and locked, while the gate stays
  // open until the full time has passed.
  EXPECT_EQ(Call("status"), json::parse(R"({"unlocked":false,"expiresInSeconds":0})"));
  // "unsupported" comes from behind the gate, as no handler is served for this name, so it proves
  // the call was let through.
  EXPECT_EQ(Call("bluetoothRemove"), json::parse(R"({"ok":false,"error":"unsupported"})"));
  // Exactly 10 seconds counts as expired. Of the two refused calls that follow, just the first
  // logs the lock.
  clock_.AdvanceSeconds(0.5);
  EXPECT_EQ(Call("bluetoothRemove")["error"], "not_unlocked");
  EXPECT_EQ(Call("bluetoothRemove")["error"], "not_unlocked");
  EXPECT_EQ(logs_, std::vector<std::string>{"[Terminal] settings locked"});
}

TEST_F(TerminalSettingsTest, HelperRequestsSendTheirPayloads) {
  Unlock("tok");
  struct Case {
    const char* op;
    json args;
    json sent; // without unlockToken
  };
  // Payloads are filtered, not copied: `useOrganisation` true drops `sleepMinutes`, false is
  // itself left out and the minutes go instead, the unknown "x" is dropped, and a null `ip` is
  // omitted.
  const Case cases[] = {
      {"setPower", json::parse(R"([{"useOrganisation":true,"sleepMinutes":5}])"),
       json::parse(R"({"cmd":"power.set","useOrganisation":true})")},
      {"setPower", json::parse(R"([{"useOrganisation":false,"sleepMinutes":5,"x":1}])"),
       json::parse(R"({"cmd":"power.set","sleepMinutes":5})")},
      {"setNetwork", json::parse(R"([{"adapter":"eth0","mode":"dhcp","ip":null}])"),
       json::parse(R"({"cmd":"net.set","adapter":"eth0","mode":"dhcp"})")},
      {"setProxy", json::parse(R"([{"mode":"manual","server":"p:3128","bypass":["a"]}])"),
       json::parse(R"({"cmd":"proxy.set","mode":"manual","server":"p:3128","bypass":["a"]})")},
      {"setTimeZone", json::array({"Europe/Berlin"}),
       json::parse(R"({"cmd":"time.zone","zone":"Europe/Berlin"})")},
      {"syncTime", json::array(), json::parse(R"({"cmd":"time.sync"})")},
      {"power", json::array(), json::parse(R"({"cmd":"power.get"})")},
      {"time", json::array(), json::parse(R"({"cmd":"time.get"})")},
      {"osUpdates", json::array(), json::parse(R"({"cmd":"os.updates"})")},
      {"osCheckUpdates", json::array(), json::parse(R"({"cmd":"os.updates","check":true})")},
      {"osInstallUpdates", json::array(), json::parse(R"({"cmd":"os.install"})")},
      {"signOutForMaintenance", json::array(), json::parse(R"({"cmd":"maintenance"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    helper_.sent.clear();
    auto out = std::make_shared<json>("pending");
    Later(c.op, c.args, out);
    ASSERT_EQ(helper_.sent.size(), 1u);
    json expected = c.sent;
    // The token is added here because each gated request must carry it.
    expected["unlockToken"] = "tok";
    EXPECT_EQ(helper_.sent[0], expected);
    EXPECT_EQ(helper_.pending.back().timeout, 90);
    // Answering empties the queue for the next case. "busy" is an ordinary failure and leaves the
    // unlock in force, which the following cases need.
    helper_.Answer(json{{"ok", false}, {"error", "busy"}});
  }
}

TEST_F(TerminalSettingsTest, RepliesOfTheHelperBackedOperations) {
  Unlock("tok");
  auto run = [&](const char* op, json args, std::optional<json> answer) {
    auto out = std::make_shared<json>("pending");
    Later(op, args, out);
    // Operations refused before anything is sent leave the queue empty; `answer` then goes unused.
    if (!helper_.pending.empty())
      helper_.Answer(answer);
    return *out;
  };
  // `sleepMinutes` is lifted out of `effective`, here 10, and "schedule" is dropped.
  EXPECT_EQ(run("setPower", json::array({json::object()}),
                json::parse(R"({"ok":true,"schedule":"x","effective":{"sleepMinutes":10}})")),
            json::parse(R"({"ok":true,"sleepMinutes":10,"effective":{"sleepMinutes":10}})"));
  EXPECT_EQ(
      run("setNetwork", json::array({json::object()}), json::parse(R"({"ok":true,"extra":1})")),
      json::parse(R"({"ok":true})"));
  // An adapter or mode missing from the arguments is logged as "?".
  EXPECT_EQ(logs_.back(), "[Terminal] network ? ?: applied");
  // Success takes a boolean true: "yes" counts as failure, and without an error code from the
  // helper it reads "failed". The extra field `k` is kept.
  EXPECT_EQ(run("setProxy", json::array({json::object()}), json::parse(R"({"ok":"yes","k":1})")),
            json::parse(R"({"ok":false,"error":"failed","k":1})"));
  EXPECT_EQ(logs_.back(), "[Terminal] proxy ?: failed <warning>");
  // The time facts come from the terminal itself, so this succeeds without the helper; just
  // `lastSync` is then null.
  EXPECT_EQ(run("time", json::array(), std::nullopt),
            json::parse(R"({"ok":true,"timeZone":"Europe/Berlin","lastSync":null})"));
  EXPECT_EQ(run("time", json::array(), json::parse(R"({"ok":true,"lastSync":"2026-01-01"})")),
            json::parse(R"({"ok":true,"timeZone":"Europe/Berlin","lastSync":"2026-01-01"})"));
  EXPECT_EQ(run("syncTime", json::array(), std::nullopt),
            json::parse(R"({"ok":false,"error":"helper_unreachable"})"));
  helper_.sent.clear();
  // Wrong case, an unknown zone and a value that is no string are all refused before a request is
  // made.
  for (json zone : {json("europe/berlin"), json("Mars/Base"), json(5)})
    EXPECT_EQ(run("setTimeZone", json::array({zone}), std::nullopt)["error"], "unknown_zone");
  // NaN passes as a JSON number but is no usable duration, so it is turned away before the helper
  // is asked.
  EXPECT_EQ(
      run("setPower", json::array({json{{"sleepMinutes", std::nan("")}}}), std::nullopt)["error"],
      "invalid");
  EXPECT_EQ(run("displays", json::array(), std::nullopt)["error"], "unsupported");
  EXPECT_TRUE(helper_.sent.empty());
  EXPECT_EQ(settings_->CurrentUnlockToken(), "tok");

  logs_.clear();
  // An accepted sign-out locks the settings and gives up the token, so it has to stay last in this
  // test.
  EXPECT_EQ(run("signOutForMaintenance", json::array(), json::parse(R"({"ok":true,"x":1})")),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(logs_, (std::vector<std::string>{"[Terminal] maintenance accepted",
                                             "[Terminal] settings locked"}));
  logs_.clear();
}

TEST_F(TerminalSettingsTest, ServedOperationsAndTheBridgeRegistry) {
  Unlock("tok");
  settings_->Serve("displays", [](const json& args, TerminalSettings::Reply reply) {
    reply(json{{"ok", true}, {"args", args}});
  });
  Shell::MethodRegistry registry;
  RegisterTerminalMethods(registry, settings_);
  std::vector<Shell::BridgeResult> results;
  auto collect = [&](Shell::BridgeResult r) { results.push_back(std::move(r)); };
  // The registry name is the operation's name behind "terminal.", and the arguments reach the
  // handler unchanged.
  registry.Dispatch("terminal.displays", json::array({1}), collect);
  registry.Dispatch("terminal.nope", json::array(), collect);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(std::get<json>(results[0]), json::parse(R"({"ok":true,"args":[1]})"));
  ASSERT_TRUE(std::holds_alternative<Shell::BridgeError>(results[1]));
  // An operation that gives no reply becomes a bridge error carrying the full name, prefix
  // included.
  EXPECT_EQ(std::get<Shell::BridgeError>(results[1]).payload, "terminal.nope");
}

TEST(TzdataTest, ZonesAndLinksInExactCase) {
  auto path = std::filesystem::temp_directory_path() / "qv-tzdata-test.zi";
  // A "Z" line names a zone in its second field; an "L" line gives the target, then the link name.
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first lookup.
  std::ofstream(path) << "# version\nZ Europe/Berlin 0:53:28 - LMT 1893 Ap\nL Etc/UTC UTC\n";
  EXPECT_TRUE(ZoneKnownInTzdata("Europe/Berlin", path.string()));
  EXPECT_TRUE(ZoneKnownInTzdata("UTC", path.string()));
  EXPECT_FALSE(ZoneKnownInTzdata("Etc/UTC", path.string())); // only "Z" or link names
  EXPECT_FALSE(ZoneKnownInTzdata("europe/berlin", path.string()));
  EXPECT_FALSE(ZoneKnownInTzdata("", path.string()));
  std::filesystem::remove(path);
}

// Sound whose every call is counted: what runs where is seen by the count when each queue runs.
struct CountingAudio : AudioSystem {
  // One count for all methods: the test needs to know just whether any sound call has run yet.
  int calls = 0;
  std::vector<AudioDeviceInfo> Devices(bool) override {
    return ++calls, std::vector<AudioDeviceInfo>{{"spk", "Speakers"}};
  }
  // Matches the id that Devices returns, which is why the expected reply marks that device as the
  // default.
  std::optional<std::string> DefaultDevice(bool) override { return ++calls, "spk"; }
  bool SetDefaultDevice(bool, const std::string&) override { return ++calls, true; }
  std::vector<double> ChannelVolumes(const std::string&) override {
    return ++calls, std::vector<double>{0.5};
  }
  bool SetVolume(const std::string&, double) override { return ++calls, true; }
  std::optional<bool> Muted(const std::string&) override { return ++calls, false; }
  bool SetMuted(const std::string&, bool) override { return ++calls, true; }
};

TEST_F(TerminalSettingsTest, SoundIsAskedOnTheWorkerAndAnswersOnTheMainExecutor) {
  Platform::ManualExecutor main;
  Platform::ManualSerialQueue worker;
  // Work goes to `worker` and answers to `main`. Both stand still until the test runs them, so
  // each hop can be checked separately.
  auto background = std::make_shared<Platform::BackgroundWork>(worker, main);
  auto audio = std::make_shared<CountingAudio>();
  ServeAudio(*settings_, audio, nullptr, background);
  Unlock();
  // The channel volume of 0.5 is expected as 50 percent in the "audio" reply.
  struct Case {
    const char* op;
    json args;
    json reply;
  } cases[] = {
      {"audio", json::array(),
       json{{"ok", true},
            {"outputs", {{{"id", "spk"}, {"name", "Speakers"}, {"default", true}}}},
            {"inputs", {{{"id", "spk"}, {"name", "Speakers"}, {"default", true}}}},
            {"volume", 50},
            {"muted", false}}},
      {"setAudio", json::array({{{"volume", 20}}}), json{{"ok", true}}},
  };
  for (const Case& c : cases) {
    audio->calls = 0;
    auto out = std::make_shared<json>("pending");
    EXPECT_EQ(Later(c.op, c.args, out), "pending") << c.op;
    EXPECT_EQ(audio->calls, 0) << c.op << ": the sound server was asked on the main thread";
    // Running the worker makes the sound calls but must leave `out` pending; the answer arrives
    // when `main` runs.
    EXPECT_GT(worker.RunPending(), 0u);
    EXPECT_GT(audio->calls, 0) << c.op;
    EXPECT_EQ(*out, "pending") << c.op << ": answered from the worker";
    main.RunPending();
    EXPECT_EQ(*out, c.reply) << c.op;
  }
  // A terminal without a sound server answers at once, with nothing to wait for.
  ServeAudio(*settings_, nullptr, nullptr, background);
  // Call fits here because the reply comes before Handle returns; had it been queued, the result
  // would be "pending".
  EXPECT_EQ(Call("audio"), (json{{"ok", false}, {"error", "unsupported"}}));
}

} // namespace
