// The sound operations on a scripted sound system (the reply and error rules), then on a private
// PulseAudio server with null sinks and a null source (what a terminal's server really says).
#include "app/kiosk/TerminalAudio.h"
#include "app/kiosk/PulseAudioSystem.h"
#include "platform/testing/PulseAudioServer.h"

#include <gtest/gtest.h>

#include <map>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using nlohmann::json;
using Pulse = Quorvane::Platform::Testing::PulseAudioServer;

namespace {

// An in-memory sound system that records each write attempt in order, so tests can check both what
// was written and what was not. Its fields are open for a test to change between calls.
struct ScriptedAudio : AudioSystem {
  // The empty name of "hdmi" makes the report fall back to the id.
  std::vector<AudioDeviceInfo> outputs{{"speakers", "Speakers"}, {"hdmi", ""}};
  std::vector<AudioDeviceInfo> inputs{{"mic", "Microphone"}};
  std::optional<std::string> defaultOutput = "speakers", defaultInput = "mic";
  // The empty channel list gives "hdmi" no volume control, and its absence from `mutes` below
  // gives it no mute. Choosing it as output therefore leads to the "unsupported" answers.
  std::map<std::string, std::vector<double>> volumes{{"speakers", {0.2, 0.4}}, {"hdmi", {}}};
  std::map<std::string, bool> mutes{{"speakers", false}};
  // Makes the three setters return false. Their attempts are still recorded in `writes`.
  bool refuseWrites = false;
  std::vector<std::string> writes;

  std::vector<AudioDeviceInfo> Devices(bool output) override { return output ? outputs : inputs; }
  std::optional<std::string> DefaultDevice(bool output) override {
    return output ? defaultOutput : defaultInput;
  }
  bool SetDefaultDevice(bool output, const std::string& id) override {
    writes.push_back((output ? "output=" : "input=") + id);
    // A refused switch leaves the default as it was. SetVolume and SetMuted differ: they store the
    // new value first and only then report the refusal.
    if (refuseWrites)
      return false;
    (output ? defaultOutput : defaultInput) = id;
    return true;
  }
  // An id that is not in the map yields an empty list, which reads as an output without a volume
  // control.
  std::vector<double> ChannelVolumes(const std::string& o) override { return volumes[o]; }
  bool SetVolume(const std::string& o, double f) override {
    writes.push_back("volume " + o + "=" + std::to_string(f));
    for (double& c : volumes[o])
      c = f;
    return !refuseWrites;
  }
  std::optional<bool> Muted(const std::string& o) override {
    // Checked with count first, because operator[] would insert a false entry and so give the
    // output a mute it should not have.
    if (!mutes.count(o))
      return std::nullopt;
    return mutes[o];
  }
  bool SetMuted(const std::string& o, bool m) override {
    writes.push_back("mute " + o);
    mutes[o] = m;
    return !refuseWrites;
  }
};

// Compares the whole reply, so an extra or missing key fails too. The channels 0.2 and 0.4 must
// read as 30.
TEST(TerminalAudioTest, ReportListsDevicesWithDefaultsAndAveragesTheChannels) {
  ScriptedAudio audio;
  json report = AudioReport(audio);
  EXPECT_EQ(report, json::parse(R"({"ok":true,"volume":30,"muted":false,
    "outputs":[{"id":"speakers","name":"Speakers","default":true},
               {"id":"hdmi","name":"hdmi","default":false}],
    "inputs":[{"id":"mic","name":"Microphone","default":true}]})"));
  // With no default output the volume falls back to 0 although "speakers" still has its channels,
  // and no output is marked as default.
  audio.defaultOutput.reset();
  report = AudioReport(audio);
  EXPECT_EQ(report["volume"], 0);
  EXPECT_EQ(report["muted"], false);
  EXPECT_EQ(report["outputs"][0]["default"], false);
}

// Each row gives a request, the reply and the exact list of writes. An empty list beside an error
// shows that the request was turned down before anything changed.
TEST(TerminalAudioTest, SetAudioChecksEverythingFirstThenAppliesInOrder) {
  struct Case {
    const char* request;
    const char* reply;
    std::vector<std::string> writes;
  } cases[] = {
      {R"({})", R"({"ok":true})", {}},
      {R"({"output":"mic"})", R"({"ok":false,"error":"unknown_device"})", {}},
      {R"({"input":"hdmi"})", R"({"ok":false,"error":"unknown_device"})", {}},
      {R"({"output":"hdmi","volume":-1})", R"({"ok":false,"error":"invalid"})", {}},
      {R"({"volume":100.5})", R"({"ok":false,"error":"invalid"})", {}},
      {R"({"volume":"50"})", R"({"ok":false,"error":"invalid"})", {}},
      {R"({"volume":null,"muted":"yes","output":""})", R"({"ok":true})", {}},
      {R"({"volume":0})", R"({"ok":true})", {"volume speakers=0.000000"}},
      {R"({"volume":100,"muted":true})",
       R"({"ok":true})",
       {"volume speakers=1.000000", "mute speakers"}},
      // The volume goes to the newly chosen output, which has no control: the switch stays.
      {R"({"output":"hdmi","volume":50})",
       R"({"ok":false,"error":"unsupported"})",
       {"output=hdmi"}},
      {R"({"output":"hdmi","muted":false})",
       R"({"ok":false,"error":"unsupported"})",
       {"output=hdmi"}},
  };
  for (const Case& c : cases) {
    // A fresh system for each row, since a row may switch the default output or change the volume.
    ScriptedAudio audio;
    std::vector<std::string> lines;
    json reply =
        SetAudio(audio, json::parse(c.request),
                 [&](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); });
    EXPECT_EQ(reply, json::parse(c.reply)) << c.request;
    EXPECT_EQ(audio.writes, c.writes) << c.request;
    // Only a successful request is logged; one that fails halfway, like the switch to "hdmi" with
    // a volume, leaves no line.
    EXPECT_EQ(lines.size(), reply["ok"] == true ? 1u : 0u) << c.request;
  }
  ScriptedAudio audio;
  std::vector<std::string> lines;
  // The keys are sent out of order and must be logged sorted. Ignored ones are named too: the null
  // volume and the unknown "zeta" both appear.
  SetAudio(audio, json::parse(R"({"volume":null,"zeta":1,"muted":true})"),
           [&](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); });
  EXPECT_EQ(lines, std::vector<std::string>{"[Terminal] sound set: muted,volume,zeta"});
  // An empty request still succeeds and logs a line, just with no keys after the colon.
  SetAudio(audio, json::parse("{}"),
           [&](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); });
  EXPECT_EQ(lines.back(), "[Terminal] sound set: ");
  audio.refuseWrites = true;
  // "mic" is a listed input, so the request passes the checks and fails only at the refused write.
  // The empty log function shows that logging is optional.
  EXPECT_EQ(SetAudio(audio, json::parse(R"({"input":"mic"})"), {}),
            json::parse(R"({"ok":false,"error":"failed"})"));
}

// Runs the same operations through PulseAudioSystem against a real server. The server's state
// outlives a single test, so SetUp puts back the defaults the tests rely on.
class PulseTerminalAudioTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Pulse::Ensure(&error)) << error;
    // A static local runs this once per process. The modules stay loaded between tests, and
    // loading them again for each test would disturb the device counts checked below.
    static bool loaded = [] {
      return Pulse::Pactl({"load-module", "module-null-sink", "sink_name=qv_second",
                           "sink_properties=device.description=Second"}) &&
             Pulse::Pactl(
                 {"load-module", "module-null-source", "source_name=qv_mic", "description=Desk"});
    }();
    ASSERT_TRUE(loaded);
    // Set before each test, because one of them moves the default to qv_second.
    ASSERT_TRUE(Pulse::Pactl({"set-default-sink", "qv_null"}));
    ASSERT_TRUE(Pulse::Pactl({"set-default-source", "qv_mic"}));
  }
  PulseAudioSystem audio{Pulse::Address()};
};

TEST_F(PulseTerminalAudioTest, MonitorsAreNoInputsAndTheDefaultsAreMarked) {
  json report = AudioReport(audio);
  // The two outputs are qv_null and the qv_second sink loaded in SetUp. The size is asserted
  // first, since the lines below index into the list.
  ASSERT_EQ(report["outputs"].size(), 2u) << report.dump();
  EXPECT_EQ(report["outputs"][0]["id"], "qv_null");
  EXPECT_EQ(report["outputs"][0]["default"], true);
  EXPECT_EQ(report["outputs"][1], json::parse(R"({"id":"qv_second","name":"Second",
                                                  "default":false})"));
  ASSERT_EQ(report["inputs"].size(), 1u) << "the sinks' monitors are not listed: " << report.dump();
  EXPECT_EQ(report["inputs"][0], json::parse(R"({"id":"qv_mic","name":"Desk","default":true})"));
}

// Reads two unequal channels as their average, then sets one volume on another output and checks
// the result with pactl rather than only through the code under test.
TEST_F(PulseTerminalAudioTest, ChannelsAreAveragedAndASetVolumeWritesEveryChannel) {
  // Unequal on purpose: 20% and 40% must average to 30, which neither channel alone would give.
  ASSERT_TRUE(Pulse::Pactl({"set-sink-volume", "qv_null", "20%", "40%"}));
  ASSERT_TRUE(Pulse::Pactl({"set-sink-mute", "qv_null", "1"}));
  json report = AudioReport(audio);
  EXPECT_EQ(report["volume"], 30);
  EXPECT_EQ(report["muted"], true);

  // One request switches the output and sets volume and mute. Both must land on qv_second, the
  // output just chosen, and not on qv_null, which was the default when the call began.
  EXPECT_EQ(SetAudio(audio, json::parse(R"({"output":"qv_second","volume":50,"muted":false})"), {}),
            json::parse(R"({"ok":true})"));
  std::string out;
  ASSERT_TRUE(Pulse::Pactl({"get-sink-volume", "qv_second"}, &out));
  // PulseAudio counts full volume as 65536, so half is 32768. Both channels are checked because
  // one value has to reach each of them.
  EXPECT_NE(out.find("front-left: 32768 /  50%"), std::string::npos) << out;
  EXPECT_NE(out.find("front-right: 32768 /  50%"), std::string::npos) << out;
  ASSERT_TRUE(Pulse::Pactl({"get-default-sink"}, &out));
  // Compares only the nine characters of the name, leaving out the line end that pactl prints.
  EXPECT_EQ(out.substr(0, 9), "qv_second");
  report = AudioReport(audio);
  EXPECT_EQ(report["volume"], 50);
  EXPECT_EQ(report["muted"], false);
  // The server has this monitor source, but the input list leaves it out, so it cannot be chosen
  // as an input either.
  EXPECT_EQ(SetAudio(audio, json::parse(R"({"input":"qv_null.monitor"})"), {}),
            json::parse(R"({"ok":false,"error":"unknown_device"})"));
}

// With nothing at the socket path the report still answers ok with empty lists. No default output
// is found, so setting a volume ends as "unsupported" and not as "failed".
TEST(PulseTerminalAudioNoServerTest, NoServerMeansEmptyListsNotAHang) {
  PulseAudioSystem audio("unix:/nonexistent/qv/native", std::chrono::milliseconds(500));
  EXPECT_EQ(AudioReport(audio), json::parse(R"({"ok":true,"outputs":[],"inputs":[],
                                                "volume":0,"muted":false})"));
  EXPECT_EQ(SetAudio(audio, json::parse(R"({"volume":10})"), {}),
            json::parse(R"({"ok":false,"error":"unsupported"})"));
}

} // namespace
