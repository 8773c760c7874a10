#pragma once
// The session controller's webcam and microphone, made on first use: the camera through V4L2
// with libx264 (app/channels' capture), the microphone from the sound server's default source
// encoded with Opus. This desktop has no capture permission, so both count as authorised.
//
// Threads: made, started and stopped on the main thread. Encoded frames and microphone packets
// reach the controller's callbacks on each capture's own queue, which the capture owns and joins
// when it goes.

#include "app/channels/InputTypes.h"
#include "app/channels/WebcamSeams.h"
#include "app/stream/session/SessionControls.h"
#include "platform/audio/AudioInput.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"

#include <functional>
#include <memory>

namespace Quorvane::Entry {

struct CaptureEnvironment {
  // Required, checked at creation: main, clock. Optional: cameras, makeEncoder, makeInput, log.
  // Besides, the webcam needs `makeEncoder`, the microphone `makeInput`.
  Platform::MainExecutor* main = nullptr; // required
  Platform::Clock* clock = nullptr;       // required
  // The cameras; none: V4L2 video nodes under /dev. Must outlive every webcam made.
  Channels::CameraSystem* cameras = nullptr;
  // Required: the webcam's encoder (libx264 in the program) and the microphone's source
  // (PulseAudio's default source); each factory refuses to be made without its own.
  Channels::VideoEncoderFactory makeEncoder;
  Platform::AudioInputFactory makeInput;
  Channels::LogSink log; // none: the app's log
};

std::function<std::unique_ptr<Stream::WebcamCapture>()>
ProgramWebcamFactory(CaptureEnvironment env);
std::function<std::unique_ptr<Stream::MicCapture>()> ProgramMicFactory(CaptureEnvironment env);

} // namespace Quorvane::Entry
