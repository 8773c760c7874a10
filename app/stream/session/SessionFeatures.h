#pragma once
// The session's feature parts, each owning its state, as the program graph hands them to the parts
// that use them: the settings, join, capture and preset controllers, the audio notice, the
// statistics, the layout, path health, the media state, the reconnect loop, typing, and the link's
// medium (the link side's, handed on). Those that reach the session only through its route are
// made before the controller (SessionFeatureParts); those that follow its own state it makes with
// itself, each reporting to it through a seam of its own. All live as long as the controller does.
//
// Threads: main thread only, as each part is (the media state's own locks aside).

namespace Quorvane::Stream {

class AudioDefaultsNotice;
class CaptureController;
class JoinController;
class LinkMedium;
class MediaState;
class PathHealthController;
class PresetController;
class ReconnectController;
class SessionStatsReader;
class SettingsController;
class TypingController;
struct SessionLayout;

struct SessionFeatures {
  SettingsController& options;
  JoinController& join;
  CaptureController& capture;
  PresetController& presets;
  AudioDefaultsNotice& audioNotice;
  SessionStatsReader& statistics;
  SessionLayout& layout;
  const PathHealthController& pathHealth;
  MediaState& media;
  ReconnectController& reconnect;
  TypingController& typing;
  LinkMedium& medium;
};

} // namespace Quorvane::Stream
