#pragma once
// The session's feature parts, each owning its state, as the program graph hands them to the parts
// that use them: the settings, join, capture and preset controllers, the audio notice, the
// statistics, the layout, path health, the media state, the reconnect loop,
// typing, and the link's medium (the link side's, handed on). The session controller makes them
// with itself (each reports to it through a seam of its own) and they live as long as it does.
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
