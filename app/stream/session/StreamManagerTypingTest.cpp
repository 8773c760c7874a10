// Typing the clipboard: the character split, the pacing, the outcome and the status line.
#include "app/stream/session/TypingText.h"
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"

namespace Quorvane::Stream::Testing {
namespace {

using std::chrono::milliseconds;

// Trailing lone line breaks are trimmed one after another until a character that is neither LF nor
// CR. CR LF counts as one character of its own, so it stops the trimming: "\n\r\n\n" loses its
// last LF and keeps "\n" and "\r\n". Combining marks stay with their base and are not composed
// here.
TEST(SplitTypingTextTest, CharactersAsTheUserSeesThem) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::u32string> characters;
  };
  const Row rows[] = {
      {"letters and a trailing line feed", "ab\n", {U"a", U"b"}},
      {"CR LF stays one character", "a\r\n", {U"a", U"\r\n"}},
      {"trailing breaks of both kinds", "a\n\r\n\r", {U"a", U"\n", U"\r\n"}},
      {"combining acute", "e\xCC\x81", {U"e\u0301"}},
      {"precomposed", "\xC3\xA9", {U"\u00E9"}},
      {"emoji ZWJ sequence",
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
       {U"\U0001F469\u200D\U0001F4BB"}},
      {"only line breaks", "\n\r\n\n", {U"\n", U"\r\n"}},
      {"invalid UTF-8 repaired",
       "a\xFF"
       "b",
       {U"a", U"\uFFFD", U"b"}},
      {"empty", "", {}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(SplitTypingText(r.text), r.characters) << r.name;
}

// The fixture is itself the typing keys, so each character the controller types lands in typed.
// customize has to be set before MakeManager, which builds the manager under test from that
// environment.
class Typing : public ManagerFixture, public TypingKeys {
protected:
  void SetUp() override {
    exec.RunPending();
    customize = [this](StreamSessionEnvironment& env) { env.optional.typingKeysIfEnabled = this; };
    MakeManager();
  }
  bool TypeCharacter(char32_t c, bool shiftHeld) override {
    typed.push_back(c);
    shifts.push_back(shiftHeld);
    // A character above U+FFFF is recorded and then refused, so the emoji row shows it in typed
    // and still counts it as skipped.
    return c <= 0xFFFF;
  }
  bool ShiftHeld() const override { return shift; }
  std::optional<std::string> ClipboardText() override { return clipboard; }
  std::string StatusLine() const {
    return manager->CurrentStatus().clipboardStatus.value_or("(none)");
  }
  std::optional<std::string> clipboard;
  bool shift = false;
  std::u32string typed;
  std::vector<bool> shifts;
};

// A character of several code points, such as CR LF or e with a combining acute, is skipped
// without reaching TypeCharacter, which takes a single code point. That is why typed lacks it
// while the outcome counts it.
TEST_F(Typing, OutcomesOfTheSplitAndThePipeline) {
  struct Row {
    std::string text;
    std::u32string typed;
    std::string outcome;
  };
  const Row rows[] = {
      {"hi\n", U"hi", "Typed 2 characters"},
      {"a\r\n", U"a", "Typed 1, skipped 1 unsupported"},
      {"e\xCC\x81\xC3\xA9", U"\u00E9", "Typed 1, skipped 1 unsupported"},
      {"x\xF0\x9F\x98\x80", U"x\U0001F600", "Typed 1, skipped 1 unsupported"},
  };
  ConnectUp();
  for (const auto& r : rows) {
    typed.clear();
    clipboard = r.text;
    features->typing.TypeClipboard();
    exec.RunPending();
    EXPECT_EQ(StatusLine(), "Typing\u2026");
    exec.Advance(milliseconds(20 * 6));
    EXPECT_EQ(typed, r.typed) << r.outcome;
    EXPECT_EQ(StatusLine(), r.outcome);
    exec.Advance(milliseconds(4000));
    EXPECT_EQ(StatusLine(), "(none)");
  }
}

TEST_F(Typing, NothingToTypeAndNoSession) {
  features->typing.TypeClipboard();
  EXPECT_EQ(StatusLine(), "Clipboard has no text") << "also without a session";
  // Lets the first message expire, so the "(none)" below proves that typing without a session
  // shows no status of its own.
  exec.Advance(milliseconds(4000));
  clipboard = "abc";
  features->typing.TypeClipboard();
  exec.Advance(milliseconds(1000));
  EXPECT_TRUE(typed.empty());
  EXPECT_EQ(StatusLine(), "(none)");
  ConnectUp();
  // Each of these is a lone trailing break, so the trimming leaves no character at all.
  clipboard = "\n\n\r";
  features->typing.TypeClipboard();
  EXPECT_EQ(StatusLine(), "Nothing to type");
}

TEST_F(Typing, ConnectionLostAfterThreeOfTen) {
  auto& link = ConnectUp();
  shift = true;
  features->typing.TypeText("abcdefghij");
  exec.RunPending();
  // Characters go out 20 ms apart, at 0, 20 and 40 ms; the fourth would be due at 60.
  exec.Advance(milliseconds(45)); // a, b, c typed
  manager->LinkFoundClosed(link); // the session is reconnecting
  exec.Advance(milliseconds(100));
  EXPECT_EQ(typed, U"abc");
  EXPECT_EQ(shifts, std::vector<bool>(3, true));
  EXPECT_EQ(StatusLine(), "Typing stopped after 3 of 10 characters");
}

// After 30 ms two of the four letters are out. The third, due at 40 ms, must not appear among the
// new text, and the first typing must not overwrite the second one's outcome.
TEST_F(Typing, ASecondTypingSilencesTheFirst) {
  ConnectUp();
  features->typing.TypeText("aaaa");
  exec.RunPending();
  exec.Advance(milliseconds(30));
  features->typing.TypeText("bb");
  exec.Advance(milliseconds(200));
  EXPECT_EQ(typed, U"aabb");
  EXPECT_EQ(StatusLine(), "Typed 2 characters");
  EXPECT_EQ(features->typing.Generation(), 2);
}

// Each status lasts 4 s. The first is due to clear at 4000 ms; the second, shown at 3000, must
// survive that and go at 7000.
TEST_F(Typing, OnlyTheNewestStatusIsCleared) {
  ConnectUp();
  manager->OnCommand({20, 0x00E9, 0, 0});
  exec.RunPending();
  EXPECT_EQ(StatusLine(), "The host keyboard layout has no key for \u00E9");
  exec.Advance(milliseconds(3000));
  manager->OnCommand({20, 0x202E, 0, 0}); // a bidi override is shown as a space
  exec.RunPending();
  exec.Advance(milliseconds(1500)); // the first one's clear does nothing
  EXPECT_EQ(StatusLine(), "The host keyboard layout has no key for  ");
  exec.Advance(milliseconds(2500));
  EXPECT_EQ(StatusLine(), "(none)");
}

} // namespace
} // namespace Quorvane::Stream::Testing
