#include "lab/input/InputLedger.h"

#include <gtest/gtest.h>

namespace Quorvane::Lab {
namespace {

using Stream::QuorvaneInputEvent;

TEST(InputLedgerTest, TracksHeldKeysButtonsAndUnmatchedReleases) {
  InputLedger ledger;
  std::vector<QuorvaneInputEvent> first = {
      {4, 0x00, 0, 0x2A, 0x10},   // Shift down
      {4, 0x04, 'a', 0x1E, 0x41}, // A down
      {4, 0x01, 0, 0x1E, 0x41},   // A up
      {2, 0x01, 10, 10, 1},       // left down
      {5, 1, 10, 10, 7},          // extra button 7 down
      {4, 0x03, 0, 0x38, 0x12},   // right Option up without a press
      {2, 0x00, 10, 10, 0x102},   // right button up without a press
      {4, 0x01, 0, 0, 0x11},      // a shortcut stroke by virtual key: ignored
      {1, 0x01, 20, 20, 0},
  };
  ledger.OnMessage(Stream::MakeInputMessage(first, 7));
  ledger.OnMessage(Stream::MakeCommandMessage({4, 0, 0, 0}, 7)); // not input: refused
  auto junk = Stream::MakeInputMessage(first, 7);
  junk.resize(junk.size() - 3); // a cut message: refused, nothing applied
  ledger.OnMessage(junk);
  auto snap = ledger.Snapshot();
  EXPECT_EQ(snap.messages, 3u);
  EXPECT_EQ(snap.refused, 2u);
  EXPECT_EQ(snap.records, first.size());
  auto report = ledger.EndSession();
  EXPECT_EQ(Describe(report), "held key scan=2A ext=0 vk=10\n"
                              "held button 0\n"
                              "held button 7\n"
                              "release without press: key scan=38 ext=1 vk=12\n"
                              "release without press: button 1\n"
                              "2 refused message(s)\n");
  EXPECT_EQ(Describe(ledger.EndSession()), ""); // a new session starts empty
}

// The recorder hands over bodies with the frame already taken off: the same books as whole
// messages, and a body that is not a list of input records is refused with nothing applied.
TEST(InputLedgerTest, BodiesKeepTheSameBooksAsWholeMessages) {
  const std::vector<QuorvaneInputEvent> records = {
      {4, 0x00, 0, 0x2A, 0x10}, // Shift down
      {2, 0x01, 10, 10, 1},     // left down
      {2, 0x00, 10, 10, 0x101}, // left up
  };
  const auto message = Stream::MakeInputMessage(records, 7);
  auto view = Stream::ReadStreamMessage(message);
  ASSERT_TRUE(view.Ok());
  InputLedger whole, bodies;
  whole.OnMessage(message);
  bodies.OnInputBody(view->body);
  EXPECT_EQ(Describe(bodies.Snapshot()), Describe(whole.Snapshot()));
  EXPECT_EQ(bodies.Snapshot().records, records.size());

  const std::vector<uint8_t> cut(view->body.begin(), view->body.end() - 3);
  bodies.OnInputBody(cut);
  bodies.OnInputBody({});
  const auto report = bodies.EndSession();
  EXPECT_EQ(report.messages, 3u);
  EXPECT_EQ(report.records, records.size()) << "a refused body applies nothing";
  EXPECT_EQ(Describe(report), "held key scan=2A ext=0 vk=10\n"
                              "2 refused message(s)\n");
}

} // namespace
} // namespace Quorvane::Lab
