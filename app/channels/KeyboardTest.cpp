// The key pipeline and keyboard module on real keymaps compiled from xkeyboard-config.
#include "app/channels/KeyboardModule.h"

#include <gtest/gtest.h>

namespace Quorvane::Channels {
namespace {

using Platform::KeymapNames;
using Platform::XkbKeyboardLayout;
using KM = KeyModifiers;

// The check is EXPECT rather than ASSERT because an ASSERT cannot be used in a function that
// returns a value. A keymap that fails to compile is therefore reported here and still returned as
// null.
std::unique_ptr<XkbKeyboardLayout> Layout(const char* layout, const char* model) {
  KeymapNames names;
  names.layout = layout;
  names.model = model;
  auto l = XkbKeyboardLayout::FromNames(names);
  EXPECT_NE(l, nullptr);
  return l;
}

// Runs a real module on a compiled keymap and collects what it would send. Key and Flags go in
// through Handle, the module's enqueue function stores one batch per call, and the log sink keeps
// the log lines.
struct Rig {
  explicit Rig(const char* layout, const char* model = "pc104", bool positional = false)
      : xkb(Layout(layout, model)),
        module(*xkb, positional, [this](std::string_view l) { log.emplace_back(l); }) {
    module.enqueue = [this](const std::vector<QuorvaneInputEvent>& records) {
      std::vector<WireKey> batch;
      for (const auto& r : records) {
        EXPECT_EQ(r.type, InputRecordType::key);
        // An input record holds the virtual key in data, the scan code in y and the character in
        // x, so the fields are put back in WireKey order. A plain 'a' press arrives as 0x41, 0x1E,
        // 0x61, 0x04.
        batch.push_back({r.data, r.y, r.x, r.flags});
      }
      batches.push_back(batch);
    };
  }
  // mods is the whole modifier state at the time of the event, not a change. Passing Shift here
  // sends no record for the Shift key itself; that takes a Flags call.
  void Key(uint16_t code, KeyModifiers mods, bool down, bool repeat = false) {
    module.Handle({down ? KeyEventKind::down : KeyEventKind::up, code, mods, repeat, 0, {}});
  }
  // A flags event does not say whether the key went down or up. The pipeline works that out from
  // the new modifier state, so a test passes the state as it is after the change.
  void Flags(uint16_t code, KeyModifiers mods) {
    module.Handle({KeyEventKind::flagsChanged, code, mods, false, 0, {}});
  }
  // Joins the batches in sending order, for tests that care about the sequence of records and not
  // about how they were grouped.
  std::vector<WireKey> All() const {
    std::vector<WireKey> out;
    for (const auto& b : batches)
      out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  // The order of these members matters. The module's constructor reads the layout and writes to
  // the log, so both must be built before it, and they must outlive it when the members are
  // destroyed in reverse order.
  std::unique_ptr<XkbKeyboardLayout> xkb;
  std::vector<std::string> log;
  KeyboardModule module;
  std::vector<std::vector<WireKey>> batches;
};

using Keys = std::vector<WireKey>;

// Positional mode sends no character and no flag on a press. Character mode adds the translated
// character and flag 0x04 to the press, while the release carries only 0x01 and character 0. Caps
// Lock gives the same 'A' (0x41) as Shift.
TEST(KeyPipelineTest, LetterAPositionalAndInCharacterMode) {
  Rig positional("us", "pc104", true);
  positional.Key(0, {}, true);
  Rig us("us");
  us.Key(0, {}, true);
  us.Key(0, {}, false);
  us.Key(0, {KM::shift}, true);
  Rig capsOn("us");
  capsOn.Key(0, {KM::capsLock}, true);
  EXPECT_EQ(positional.All(), (Keys{{0x41, 0x1E, 0, 0x00}}));
  EXPECT_EQ(us.All(),
            (Keys{{0x41, 0x1E, 0x61, 0x04}, {0x41, 0x1E, 0, 0x01}, {0x41, 0x1E, 0x41, 0x04}}));
  EXPECT_EQ(capsOn.All(), (Keys{{0x41, 0x1E, 0x41, 0x04}}));
}

// The PC keys beyond the desktop's codes: each press and its release carry the key's own
// virtual key (Pause is not Num Lock, Menu is not F14); the layout gives them no character.
TEST(KeyPipelineTest, PauseScrollLockAndMenuReachTheMachineAsThemselves) {
  Rig us("us");
  for (uint16_t code : {kKeyPause, kKeyScrollLock, kKeyMenu}) {
    us.Key(code, {}, true);
    us.Key(code, {}, false);
  }
  // Menu also carries 0x02 in both directions: its press is 0x04 + 0x02 = 0x06 and its release
  // 0x01 + 0x02 = 0x03. The presses keep 0x04 although their character is 0.
  EXPECT_EQ(us.All(), (Keys{{0x13, 0x45, 0, 0x04},
                            {0x13, 0x45, 0, 0x01},
                            {0x91, 0x46, 0, 0x04},
                            {0x91, 0x46, 0, 0x01},
                            {0x5D, 0x5D, 0, 0x06},
                            {0x5D, 0x5D, 0, 0x03}}));
}

// Command travels as a key of its own (0x5B), and C still carries its plain character 'c' (0x63)
// while Command is held.
TEST(KeyPipelineTest, CommandCTranslatesWithoutCommand) {
  Rig us("us");
  us.Flags(55, {KM::command});
  us.Key(8, {KM::command}, true);
  us.Key(8, {KM::command}, false);
  us.Flags(55, {});
  EXPECT_EQ(us.All(), (Keys{{0x5B, 0x5B, 0, 0x02},
                            {0x43, 0x2E, 0x63, 0x04},
                            {0x43, 0x2E, 0, 0x01},
                            {0x5B, 0x5B, 0, 0x03}}));
}

// Caps Lock reports a change of state, not a press and a release, so each change must become a
// full stroke. Switching on and off again gives two strokes, four records, and leaves nothing
// held.
TEST(KeyPipelineTest, CapsLockSendsOneStrokePerChangeAndRepeatsEndWithOneRelease) {
  Rig us("us");
  us.Flags(57, {KM::capsLock});
  us.Flags(57, {});
  EXPECT_EQ(us.All(),
            (Keys{{0x14, 0x3A, 0, 0}, {0x14, 0x3A, 0, 1}, {0x14, 0x3A, 0, 0}, {0x14, 0x3A, 0, 1}}));
  EXPECT_EQ(us.module.Pipeline().PressedCount(), 0u);

  Rig rep("us", "pc104", true);
  rep.Key(0, {}, true);
  // The last argument marks an auto-repeat. It goes out as a further press with flag 0x10 and does
  // not add another press to be released, so one release ends the whole run.
  rep.Key(0, {}, true, true);
  rep.Key(0, {}, true, true);
  rep.Key(0, {}, false);
  rep.Key(0, {}, false); // no press left: nothing
  EXPECT_EQ(rep.All(), (Keys{{0x41, 0x1E, 0, 0x00},
                             {0x41, 0x1E, 0, 0x10},
                             {0x41, 0x1E, 0, 0x10},
                             {0x41, 0x1E, 0, 0x01}}));
}

// While AltGr is held, the '@' press has 0x08 added to its 0x04, giving 0x0C, and AltGr's own
// records carry 0x08 too. The release of Q is a bare 0x01 even though AltGr is still down. A dead
// key is sent with character 0 instead of being dropped.
TEST(KeyPipelineTest, LayoutCharactersOnGermanAndBritishKeymaps) {
  Rig de("de", "pc105");
  de.Flags(61, {KM::option});     // AltGr
  de.Key(12, {KM::option}, true); // Q
  de.Key(12, {KM::option}, false);
  de.Flags(61, {});
  de.Key(50, {}, true); // dead circumflex
  EXPECT_EQ(de.All(), (Keys{{0x12, 0x38, 0, 0x0A},
                            {0x51, 0x10, '@', 0x0C},
                            {0x51, 0x10, 0, 0x01},
                            {0x12, 0x38, 0, 0x0B},
                            {0xC0, 0x29, 0, 0x04}}));
  Rig gb("gb", "pc105");
  gb.Key(20, {KM::shift}, true); // 3
  // Key code 20 keeps the virtual key of the digit 3 (0x33); only the character, the pound sign
  // 0xA3, comes from the British layout.
  EXPECT_EQ(gb.All(), (Keys{{0x33, 0x04, 0xA3, 0x04}}));
}

// The layout source takes its name, physical kind and third level from the keymap, and
// constructing the module logs them in exactly one line.
TEST(KeyPipelineTest, Level3AndPhysicalKindFollowTheKeymap) {
  struct Case {
    const char* layout;
    const char* model;
    bool level3;
    PhysicalKeyboard physical;
    const char* id;
  };
  const Case cases[] = {{"us", "pc104", false, PhysicalKeyboard::ansi, "English (US)"},
                        {"de", "pc105", true, PhysicalKeyboard::iso, "German"},
                        {"gb", "pc105", true, PhysicalKeyboard::iso, "English (UK)"},
                        {"jp", "jp106", false, PhysicalKeyboard::jis, "Japanese"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    Rig r(c.layout, c.model);
    EXPECT_EQ(r.module.LayoutSource().HasLevel3(), c.level3);
    EXPECT_EQ(r.module.LayoutSource().Physical(), c.physical);
    EXPECT_EQ(r.module.LayoutSource().SourceId(), c.id);
    // This one must stop the test on failure, because the next check indexes the first log line.
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0], std::string("[Keyboard] layout source ") + c.id +
                            " physical=" + PhysicalKeyboardName(c.physical) +
                            " level3=" + (c.level3 ? "true" : "false"));
  }
}

// The second argument says whether Shift is already down. Typing 'A' without it wraps the stroke
// in a Shift press and release; typing 'a' with it lifts Shift first and presses it again
// afterwards, so the machine's Shift ends as it began.
TEST(KeyPipelineTest, TypeCharacterUsesShiftCorrectionAndRefusesUntypable) {
  Rig us("us");
  EXPECT_TRUE(us.module.Pipeline().TypeCharacter(0x41, false));
  EXPECT_TRUE(us.module.Pipeline().TypeCharacter(0x61, true));
  EXPECT_FALSE(us.module.Pipeline().TypeCharacter(0x20AC, false)); // € is on no us key
  EXPECT_FALSE(us.module.Pipeline().TypeCharacter(0x1F600, false));
  // The two accepted characters make one batch of four records each, and the refused ones send
  // nothing at all.
  EXPECT_EQ(us.batches.size(), 2u);
  EXPECT_EQ(us.All(), (Keys{{0x10, 0x2A, 0, 0x20},
                            {0x41, 0x1E, 0x41, 0x24},
                            {0x41, 0x1E, 0x41, 0x25},
                            {0x10, 0x2A, 0, 0x21},
                            {0x10, 0x2A, 0, 0x21},
                            {0x41, 0x1E, 0x61, 0x24},
                            {0x41, 0x1E, 0x61, 0x25},
                            {0x10, 0x2A, 0, 0x20}}));
  Rig de("de", "pc105");
  EXPECT_TRUE(de.module.Pipeline().TypeCharacter('@', false));
  // '@' needs AltGr on a German keyboard, yet no modifier stroke is sent: the record carries the
  // character itself. Unlike an ordinary release, a typed one repeats the character and keeps
  // 0x24, hence 0x25.
  EXPECT_EQ(de.All(), (Keys{{0x51, 0x10, '@', 0x2C}, {0x51, 0x10, '@', 0x2D}}));
  // Typed strokes leave no key behind in the held state.
  EXPECT_EQ(de.module.Pipeline().PressedCount(), 0u);
}

TEST(KeyPipelineTest, KeyHeldAcrossAKeyboardKindChangeIsStillReleased) {
  Rig r("gb", "pc105");
  r.Key(10, {}, true); // the ISO key
  KeymapNames ansi;
  ansi.layout = "us";
  ansi.model = "pc104";
  // Reloading is enough to make the module read the layout again; the test never calls
  // InputSourceChanged itself. The checks below see the new physical kind and a generation raised
  // to 1.
  ASSERT_TRUE(r.xkb->Reload(ansi));
  EXPECT_EQ(r.module.LayoutSource().Physical(), PhysicalKeyboard::ansi);
  EXPECT_EQ(r.module.Pipeline().generation, 1u);
  r.Key(10, {}, false);
  // The release repeats the virtual key and scan code of the press, 0xE2 and 0x56, though the new
  // keyboard has no such key. Looking the key up again at release time would leave it stuck down
  // on the machine.
  EXPECT_EQ(r.All(), (Keys{{0xE2, 0x56, '\\', 0x04}, {0xE2, 0x56, 0, 0x01}}));
  EXPECT_EQ(r.module.Pipeline().PressedCount(), 0u);
  r.Key(10, {}, true); // on ANSI the key does not exist
  EXPECT_EQ(r.All().size(), 2u);
}

// Reconcile is given the modifiers that are really down and releases held modifier keys that are
// not among them. Ordinary keys such as A stay held, since a modifier state says nothing about
// them.
TEST(KeyPipelineTest, ReconcileReleasesOnlyStaleModifiers) {
  Rig r("us", "pc104", true);
  r.Flags(56, {KM::shift});
  r.Flags(55, {KM::shift | KM::command});
  r.Key(0, {KM::shift | KM::command}, true);
  // Drops the records of the three presses so that the next check sees only what Reconcile sends.
  r.batches.clear();
  r.module.Pipeline().Reconcile({KM::command}); // the Shift release was never seen
  EXPECT_EQ(r.All(), (Keys{{0x10, 0x2A, 0, 0x01}}));
  EXPECT_TRUE(r.module.Pipeline().IsPressed(0));
  EXPECT_TRUE(r.module.Pipeline().IsPressed(55));
  EXPECT_EQ(r.module.Pipeline().Modifiers(), KeyModifiers{KM::command});
  r.batches.clear();
  r.module.Pipeline().Reconcile({KM::command}); // nothing stale any more
  r.Flags(55, {KM::command});                   // second press of a held modifier: nothing
  EXPECT_TRUE(r.batches.empty());
  // Everything still held gets its release, here A and then Command, and the modifier state is
  // emptied with it.
  r.module.Pipeline().ReleaseAll();
  EXPECT_EQ(r.All(), (Keys{{0x41, 0x1E, 0, 0x01}, {0x5B, 0x5B, 0, 0x03}}));
  EXPECT_TRUE(r.module.Pipeline().Modifiers().empty());
}

// A key with no mapping on the current keyboard makes no batch, not even an empty one.
TEST(KeyPipelineTest, DroppedKeysAndSinklessPipelineKeepState) {
  Rig r("us", "pc104", true);
  r.Key(64, {}, true); // F17: no row
  r.Key(64, {}, false);
  r.Key(10, {}, true); // ISO key on ANSI
  EXPECT_TRUE(r.batches.empty());
  // Calling an empty std::function would throw, so the module has to cope with having no receiver.
  // The press is still recorded as held.
  r.module.enqueue = nullptr;
  r.Key(0, {}, true);
  EXPECT_TRUE(r.module.Pipeline().IsPressed(0));
}

// Builds one nine-byte table entry: the scan code, then the characters for plain, Shift, third
// level and Shift with third level, each as 16 bits with the low byte first. Ω (0x3A9) becomes A9
// 03.
std::vector<uint8_t> Entry(uint8_t scan, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return {scan,
          static_cast<uint8_t>(a),
          static_cast<uint8_t>(a >> 8),
          static_cast<uint8_t>(b),
          static_cast<uint8_t>(b >> 8),
          static_cast<uint8_t>(c),
          static_cast<uint8_t>(c >> 8),
          static_cast<uint8_t>(d),
          static_cast<uint8_t>(d >> 8)};
}

TEST(KeyboardDiagnosticsTest, ReportsAreGolden) {
  Rig us("us");
  auto report = us.module.DiagnosticsReport();
  // "English (US)", ansi, 99 entries: 114 rows less the 9 modifier keys, ISO key 10 and the 5 JIS
  // keys.
  std::vector<uint8_t> head = {12,  'E', 'n', 'g', 'l', 'i', 's', 'h',
                               ' ', '(', 'U', 'S', ')', 0,   99};
  // The header is 15 bytes: the name's length, its 12 letters, the physical kind and the entry
  // count. With 99 entries of nine bytes that makes 15 + 891 = 906, the size given in the log
  // line. The size is asserted first because the iterators below rely on it.
  ASSERT_EQ(report.size(), head.size() + 99 * 9);
  EXPECT_EQ(std::vector<uint8_t>(report.begin(), report.begin() + 15), head);
  // The us layout has no third level, so the last two characters repeat the first two.
  EXPECT_EQ(std::vector<uint8_t>(report.begin() + 15, report.begin() + 24),
            Entry(0x1E, 'a', 'A', 'a', 'A')); // key code 0
  EXPECT_EQ(
      us.module.DiagnosticsLine(),
      "[Keyboard] diagnostics: source=English (US) physical=ansi level3=false table=906 bytes");
  Rig de("de", "pc105");
  auto deReport = de.module.DiagnosticsReport();
  // An ISO keyboard keeps key 10, so the count is 100 and the kind byte is 1. The header is 9
  // bytes here, which puts the entry for key code 10 at 9 + 10 * 9 = 99.
  std::vector<uint8_t> deHead = {6, 'G', 'e', 'r', 'm', 'a', 'n', 1, 100};
  ASSERT_EQ(deReport.size(), deHead.size() + 100 * 9);
  EXPECT_EQ(std::vector<uint8_t>(deReport.begin(), deReport.begin() + 9), deHead);
  // key code 10 (scan 56) is the 11th entry: < > | and nothing on the fourth level.
  EXPECT_EQ(std::vector<uint8_t>(deReport.begin() + 9 + 10 * 9, deReport.begin() + 9 + 11 * 9),
            Entry(0x56, '<', '>', '|', 0));
  // Q (key code 12, the 13th entry): q Q @ Ω
  EXPECT_EQ(std::vector<uint8_t>(deReport.begin() + 9 + 12 * 9, deReport.begin() + 9 + 13 * 9),
            Entry(0x10, 'q', 'Q', '@', 0x3A9));
}

} // namespace
} // namespace Quorvane::Channels
