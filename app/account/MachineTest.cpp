// Machine decoding, list shapes, the state rule, elapsed texts and the cache record.
#include "app/account/Machine.h"
#include "app/account/MachineList.h"

#include <gtest/gtest.h>

using namespace Quorvane::Account;
using nlohmann::json;

namespace {
// Parses with exceptions on, so a malformed literal in a test fails loudly instead of passing as a
// discarded value.
json J(const char* text) {
  return json::parse(text);
}
} // namespace

// Each row holds one object and what decoding must make of it. The rows fix three rules: a value
// of the wrong kind or an empty text passes the turn to the next key, the name falls back to the
// identifier, and an object without an identifier decodes to nothing.
TEST(Machine, DecodesFieldsFromTheirKeysInOrder) {
  // The number rows show where a value is dropped and where it is cut: 31.7 becomes 31 and -2.5
  // becomes -2, towards zero, while "32 GB", true and 1e300 yield nothing and the next key is
  // read. The text 9223372036854775808 is one above the largest int64_t, so with no other key left
  // the result is 0.
  struct Case {
    const char* name;
    const char* object;
    bool decodes;
    std::string uuid, recordId, machineName;
    AmStatus status;
    int64_t ram;
  } cases[] = {
      {"record id only", R"({"id":"r1","name":"Lab"})", true, "", "r1", "Lab", AmStatus::unknown,
       0},
      {"uuid names it", R"({"uuid":"u1"})", true, "u1", "", "u1", AmStatus::unknown, 0},
      {"no identifier", R"({"name":"x"})", false, "", "", "", AmStatus::unknown, 0},
      {"empty texts passed over", R"({"machineUuid":"","machine_uuid":"u2","_id":"r"})", true, "u2",
       "r", "u2", AmStatus::unknown, 0},
      {"identifier not text", R"({"machineUuid":5,"machineId":"u3"})", true, "u3", "", "u3",
       AmStatus::unknown, 0},
      {"ram as text", R"({"uuid":"a","ramGB":"32"})", true, "a", "", "a", AmStatus::unknown, 32},
      {"ram with a fraction", R"({"uuid":"a","ramGB":31.7})", true, "a", "", "a", AmStatus::unknown,
       31},
      {"ram negative fraction", R"({"uuid":"a","ram":-2.5})", true, "a", "", "a", AmStatus::unknown,
       -2},
      {"unit falls to next key", R"({"uuid":"a","ramGB":"32 GB","ram":16})", true, "a", "", "a",
       AmStatus::unknown, 16},
      {"plus sign", R"({"uuid":"a","ramGB":"+8"})", true, "a", "", "a", AmStatus::unknown, 8},
      {"bool is not a number", R"({"uuid":"a","ramGB":true,"memory":4})", true, "a", "", "a",
       AmStatus::unknown, 4},
      {"huge number yields nothing", R"({"uuid":"a","ramGB":1e300,"ram":"-7"})", true, "a", "", "a",
       AmStatus::unknown, -7},
      {"out of range text", R"({"uuid":"a","ramGB":"9223372036854775808"})", true, "a", "", "a",
       AmStatus::unknown, 0},
      {"capitals parse", R"({"uuid":"a","status":"Maintenance"})", true, "a", "", "a",
       AmStatus::maintenance, 0},
      {"hyphen does not", R"({"uuid":"a","amStatus":"pending-handover"})", true, "a", "", "a",
       AmStatus::unknown, 0},
      {"amStatus before status", R"({"uuid":"a","amStatus":"offline","status":"assigned"})", true,
       "a", "", "a", AmStatus::offline, 0},
  };
  for (const auto& c : cases) {
    auto m = Machine::FromDictionary(J(c.object));
    // ASSERT stops the test at the first row with the wrong presence, so the field checks below
    // never read an empty optional.
    ASSERT_EQ(m.has_value(), c.decodes) << c.name;
    if (!m)
      continue;
    EXPECT_EQ(m->machineUuid, c.uuid) << c.name;
    EXPECT_EQ(m->recordId, c.recordId) << c.name;
    EXPECT_EQ(m->name, c.machineName) << c.name;
    EXPECT_EQ(m->amStatus, c.status) << c.name;
    EXPECT_EQ(m->ramGB, c.ram) << c.name;
    // No row in this table has a broker object, so each must show the default, which is enabled.
    EXPECT_TRUE(m->brokerEnabled) << c.name;
    EXPECT_FALSE(m->fromCache) << c.name;
  }
  // The text is kept as it was sent, capitals included, even though the parsed status ignores
  // them.
  auto raw = Machine::FromDictionary(J(R"({"uuid":"a","status":"Maintenance"})"));
  EXPECT_EQ(raw->amStatusRaw, "Maintenance");
  // A machine known only by a record id, with no status, is written out as not connectable.
  EXPECT_FALSE(Machine::FromDictionary(J(R"({"id":"r1"})"))->Dictionary()["connectable"]);

  // The broker's fields come from a nested object, here with an underscore in the key.
  auto broker = Machine::FromDictionary(
      J(R"({"uuid":"a","broker":{"enrol_state":"enrolled","enabled":false}})"));
  EXPECT_EQ(broker->brokerEnrolState, "enrolled");
  EXPECT_FALSE(broker->brokerEnabled);
  // The number 0 is not a boolean, so it does not switch the broker off and the default stays.
  EXPECT_TRUE(Machine::FromDictionary(J(R"({"uuid":"a","broker":{"enabled":0}})"))->brokerEnabled);
}

// Checks which part of an answer is taken as the list. Shapes that hold no machine give an empty
// vector rather than an error.
TEST(Machine, DecodesEveryListShape) {
  // A few rows are easy to misread. In the first, the object without an identifier is dropped and
  // its neighbours stay, but a bare 3 in the array voids the whole list. "results" wins over
  // "items" when both are arrays, a "machines" that is text is passed over in favour of "items",
  // and a "data" array of numbers leaves the outer object to be read as a single machine.
  struct Case {
    const char* body;
    std::vector<std::string> ids;
  } cases[] = {
      {R"([{"uuid":"a"},{"name":"skipped"},{"id":"r"}])", {"a", "r"}},
      {R"([])", {}},
      {R"([{"uuid":"a"},3])", {}},
      {R"({"machines":[{"uuid":"a"},{"uuid":"b"}]})", {"a", "b"}},
      {R"({"data":{"machines":[{"uuid":"a"},{"uuid":"b"}]}})", {"a", "b"}},
      {R"({"data":{"uuid":"a"}})", {"a"}},
      {R"({"results":[{"uuid":"a"}],"items":[{"uuid":"b"}]})", {"a"}},
      {R"({"machines":"none","items":[{"uuid":"b"}]})", {"b"}},
      {R"({"data":[1,2],"uuid":"self"})", {"self"}},
      {R"({"uuid":"a"})", {"a"}},
      {R"({"data":{"name":"x"}})", {}},
      {R"("text")", {}},
      {R"(3)", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    // Each machine is reduced to its uuid, or to its record id when it has none, so a row can list
    // both kinds in order.
    std::vector<std::string> ids;
    for (const auto& m : Machine::Machines(J(c.body)))
      ids.push_back(m.machineUuid.empty() ? m.recordId : m.machineUuid);
    EXPECT_EQ(ids, c.ids) << c.body;
  }
}

// Walks the state rule through its order of precedence: a blocking assignment status wins over
// registration and even over an open session, an open session wins over plain readiness,
// registration wins over an offline status, and a power-on request counts only for a machine that
// is not registered.
TEST(MachineStateView, TheRuleTable) {
  // A fixed clock, so the request times in the rows are plain offsets from it and the elapsed
  // values do not depend on when the test runs.
  const double now = 1767225600;
  // The inputs are filled by position: status, registered, liveness known, session open, power-on
  // requested, request time, now, reason. Four neighbouring fields are bool, so reordering them in
  // the struct would still compile and quietly change what the rows mean. The note about
  // unconfirmed liveness is expected on the ready and starting rows that lack it, but not on the
  // handover row. A missing or future request time counts as 0 ms.
  struct Case {
    const char* name;
    MachineStateInputs in;
    MachineState state;
    std::string label, action, detail;
    int64_t elapsedMs;
  } cases[] = {
      {"handover, no reason, liveness unknown",
       {AmStatus::pendingHandover, true, false, false, false, {}, now, ""},
       MachineState::maintenance,
       "Maintenance",
       "",
       "This machine is being handed over and is not connectable.",
       0},
      {"maintenance reason",
       {AmStatus::maintenance, false, true, false, false, {}, now, "Disk swap"},
       MachineState::maintenance,
       "Maintenance",
       "",
       "Disk swap",
       0},
      {"decommissioned beats registered",
       {AmStatus::decommissioned, true, true, true, false, {}, now, ""},
       MachineState::maintenance,
       "Maintenance",
       "",
       "This machine has been decommissioned.",
       0},
      {"maintenance default",
       {AmStatus::maintenance, false, true, false, false, {}, now, ""},
       MachineState::maintenance,
       "Maintenance",
       "",
       "This machine is under maintenance.",
       0},
      {"in use",
       {AmStatus::assigned, true, true, true, false, {}, now, ""},
       MachineState::inUseByYou,
       "In use by you",
       "Reconnect",
       "You have a session open on this machine.",
       0},
      {"ready, liveness unknown",
       {AmStatus::assigned, true, false, false, false, {}, now, ""},
       MachineState::ready,
       "Powered on",
       "Connect",
       "Registered and ready to connect. Liveness not yet confirmed.",
       0},
      {"offline but registered",
       {AmStatus::offline, true, true, false, false, {}, now, ""},
       MachineState::ready,
       "Powered on",
       "Connect",
       "Registered and ready to connect.",
       0},
      {"starting 125 s",
       {AmStatus::offline, false, true, false, true, now - 125, now, ""},
       MachineState::starting,
       "Starting",
       "Starting\u2026",
       "Starting for 2m 5s \u2014 this usually takes a minute or two.",
       125000},
      {"starting 59.9 s",
       {AmStatus::offline, false, true, false, true, now - 59.9, now, ""},
       MachineState::starting,
       "Starting",
       "Starting\u2026",
       "Starting for 59s \u2014 this usually takes a minute or two.",
       59900},
      {"starting, no request time",
       {AmStatus::unknown, false, true, false, true, {}, now, ""},
       MachineState::starting,
       "Starting",
       "Starting\u2026",
       "Starting for 0s \u2014 this usually takes a minute or two.",
       0},
      {"starting, request in the future",
       {AmStatus::unknown, false, false, false, true, now + 10, now, ""},
       MachineState::starting,
       "Starting",
       "Starting\u2026",
       "Starting for 0s \u2014 this usually takes a minute or two. Liveness not yet confirmed.",
       0},
      {"powered off",
       {AmStatus::available, false, true, false, false, {}, now, ""},
       MachineState::offline,
       "Powered off",
       "Power on and connect",
       "This machine is powered off.",
       0},
  };
  for (const auto& c : cases) {
    auto v = MachineStateViewOf(c.in);
    EXPECT_EQ(v.state, c.state) << c.name;
    EXPECT_EQ(v.label, c.label) << c.name;
    EXPECT_EQ(v.primaryAction, c.action) << c.name;
    EXPECT_EQ(v.detail, c.detail) << c.name;
    EXPECT_EQ(v.elapsedMs, c.elapsedMs) << c.name;
    // Only a starting machine shows a running time; the other states also expect 0 ms.
    EXPECT_EQ(v.showsElapsed, c.state == MachineState::starting) << c.name;
    // Ready and in use by you are the two states that may be connected to. A starting machine has
    // an action text but is not connectable.
    EXPECT_EQ(v.connectable, c.state == MachineState::ready || c.state == MachineState::inUseByYou)
        << c.name;
    // Not even maintenance or decommissioning is presented as an error.
    EXPECT_FALSE(v.isError);
  }
  // Both parsers are exact, capitals included: "Ready" and "Offline" give none. Machine decoding
  // is more lenient and does accept "Maintenance", so the folding of capitals happens there and
  // not in ParseAmStatus.
  EXPECT_EQ(ParseMachineState("inUseByYou"), MachineState::inUseByYou);
  EXPECT_EQ(ParseMachineState("Ready"), std::nullopt);
  EXPECT_EQ(ParseAmStatus("pending_handover"), AmStatus::pendingHandover);
  EXPECT_EQ(ParseAmStatus("Offline"), std::nullopt);
}

// Seconds are cut, not rounded, so 999 ms is 0s and 59999 ms is 59s. Minutes never roll over into
// hours: 4530000 ms is 4530 s, shown as 75m 30s. A negative time is held at 0s.
TEST(MachineStateView, ElapsedText) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "0s"},         {59999, "59s"},       {60000, "1m 0s"},
               {125000, "2m 5s"}, {4530000, "75m 30s"}, {-5000, "0s"},
               {999, "0s"}};
  for (const auto& c : cases)
    EXPECT_EQ(MachineStartingText(c.ms), c.text) << c.ms;
}

// Stores a machine with each field that the record carries set away from its default, so a field
// lost in writing or reading shows up as an inequality.
TEST(MachineListCache, ARecordReadsBackEveryFieldItWasStoredWith) {
  Machine full;
  full.machineUuid = "u1";
  full.recordId = "rec-1";
  full.name = "Render box";
  // The capitals make this text differ from the status's own spelling, which lets the checks below
  // tell the two stored keys apart.
  full.amStatusRaw = "Pending_Handover";
  full.amStatus = AmStatus::pendingHandover;
  full.tenantId = "t";
  full.siteId = "s";
  full.siteName = "Site";
  full.powerState = "running";
  full.maintenanceReason = "why";
  full.cpuType = "cpu";
  full.gpuType = "gpu";
  full.ramGB = 64;
  // Negative on purpose, to show that the sign survives the round trip.
  full.storageTB = -2;
  full.brokerEnrolState = "enrolled";
  full.brokerEnabled = false;
  // The other extreme: no uuid, no status text and defaults elsewhere. The name is set to the
  // record id because decoding would fill an empty name and break the comparison.
  Machine recordOnly;
  recordOnly.recordId = "rec-2";
  recordOnly.name = "rec-2";
  // A quarter second is exact in binary, so the stored time can be compared for equality
  // afterwards.
  const double storedAt = 1767225600.25;

  auto blob = MachineListCache::EncodeRecord({full, recordOnly}, storedAt);
  ASSERT_TRUE(blob);
  json record = json::parse(*blob);
  EXPECT_EQ(record["version"], 1);
  // The count guards the stored form: adding or dropping an entry in Dictionary() has to be
  // matched here.
  EXPECT_EQ(record["machines"][0].size(), 18u);
  // "status" carries the text as the service sent it, "amStatus" the parsed value's own spelling.
  EXPECT_EQ(record["machines"][0]["status"], "Pending_Handover");
  EXPECT_EQ(record["machines"][0]["amStatus"], "pending_handover");

  // Read 10.9 s after it was stored; the age is cut to 10.
  auto back = MachineListCache::DecodeRecord(*blob, storedAt + 10.9);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->machines.size(), 2u);
  EXPECT_EQ(back->ageSeconds, 10);
  EXPECT_EQ(back->storedAt, storedAt);
  // Decoding marks what it reads as cached, so the expected machines need the same mark before
  // they are compared.
  full.fromCache = recordOnly.fromCache = true;
  EXPECT_EQ(back->machines[0], full);
  EXPECT_EQ(back->machines[1], recordOnly);
}

// Each JSON row spoils one thing in an otherwise plain record, so a failure points at the check
// that let it through. The record that must still be read follows the loop.
TEST(MachineListCache, UnusableRecordsReadAsNone) {
  const double t = 1767225600;
  struct Case {
    const char* name;
    std::string blob;
    double now;
  } cases[] = {
      {"version 2", R"({"version":2,"storedAt":1767225600,"machines":[{"uuid":"a"}]})", t},
      {"version 1.0", R"({"version":1.0,"storedAt":1767225600,"machines":[{"uuid":"a"}]})", t},
      {"version as text", R"({"version":"1","storedAt":1767225600,"machines":[{"uuid":"a"}]})", t},
      {"storedAt as text", R"({"version":1,"storedAt":"1767225600","machines":[{"uuid":"a"}]})", t},
      {"from the future", R"({"version":1,"storedAt":1767225601,"machines":[{"uuid":"a"}]})", t},
      {"a second past seven days",
       R"({"version":1,"storedAt":1767225600,"machines":[{"uuid":"a"}]})", t + 604801},
      {"empty list", R"({"version":1,"storedAt":1767225600,"machines":[]})", t},
      {"machines not an array", R"({"version":1,"storedAt":1767225600,"machines":{"uuid":"a"}})",
       t},
      {"no identifiers", R"({"version":1,"storedAt":1767225600,"machines":[{"name":"x"}]})", t},
      {"a list not all objects",
       R"({"version":1,"storedAt":1767225600,"machines":[{"uuid":"a"},7]})", t},
      {"not json", "garbage", t},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(MachineListCache::DecodeRecord(c.blob, c.now)) << c.name;
  // The counterpart to the rows above: an age of exactly 604800 s is still accepted, and an object
  // without an identifier is left out without costing the other machine.
  auto edge = MachineListCache::DecodeRecord(
      R"({"version":1,"storedAt":1767225600,"machines":[{"uuid":"a"},{"name":"x"}]})", t + 604800);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->ageSeconds, 604800);
  EXPECT_EQ(edge->machines.size(), 1u);
}

// Tests both sides of each change of unit: 119 and 120, 7199 and 7200, 172799 and 172800. Between
// them the number is cut, so 5400 s is 90 minutes and 172799 s is 47 hours. The last row is the
// oldest age the cache still returns.
TEST(MachineListCache, StaleNoticeByAge) {
  struct Case {
    int64_t age;
    const char* notice;
  } cases[] = {
      {0, "Showing your last known machines — couldn't reach Quorvane just now."},
      {119, "Showing your last known machines — couldn't reach Quorvane just now."},
      {120, "Showing your machines as of 2 minutes ago — couldn't reach Quorvane."},
      {5400, "Showing your machines as of 90 minutes ago — couldn't reach Quorvane."},
      {7199, "Showing your machines as of 119 minutes ago — couldn't reach Quorvane."},
      {7200, "Showing your machines as of 2 hours ago — couldn't reach Quorvane."},
      {172799, "Showing your machines as of 47 hours ago — couldn't reach Quorvane."},
      {172800, "Showing your machines as of 2 days ago — couldn't reach Quorvane."},
      {604800, "Showing your machines as of 7 days ago — couldn't reach Quorvane."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MachineListCache::StaleNotice(c.age), c.notice) << c.age;
}

// The brackets balance, and the version, the age of 0 and the identifier would all pass, so depth
// is the only reason to refuse this record. It must read as none without exhausting the stack.
TEST(MachineListCache, ADeeplyNestedRecordReadsAsNone) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(MachineListCache::DecodeRecord(
      R"({"version":1,"storedAt":1767225600,"machines":[{"uuid":"a","x":)" + deep + "}]}",
      1767225600));
}
