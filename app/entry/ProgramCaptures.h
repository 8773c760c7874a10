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
#include "platform/core/Required.h"

#include <functional>
#include <memory>

namespace Quorvane::Entry {

struct CaptureEnvironment {
  Platform::MainExecutor& main;
  Platform::Clock& clock;
  // The cameras (V4L2 video nodes in the program). Must outlive every webcam made.
  Channels::CameraSystem& cameras;
  // The webcam's encoder (libx264 in the program) and the microphone's source (PulseAudio's
  // default source): a capture made without its own would fail only when the user turns it on.
  Platform::Required<Channels::VideoEncoderFactory> makeEncoder;
  Platform::Required<Platform::AudioInputFactory> makeInput;
  Platform::Required<Channels::LogSink> log;
};

std::function<std::unique_ptr<Stream::WebcamCapture>()>
ProgramWebcamFactory(CaptureEnvironment env);
std::function<std::unique_ptr<Stream::MicCapture>()> ProgramMicFactory(CaptureEnvironment env);

} // namespace Quorvane::Entry
