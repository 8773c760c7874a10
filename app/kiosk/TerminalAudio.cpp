/*
 * Builds the page's sound replies from an AudioSystem and turns the page's sound requests into
 * calls on it. AudioReport gathers devices, volume and mute into one JSON answer. SetAudio first
 * checks devices and volume, then writes in a fixed order: default output, default input, volume,
 * mute. ServeAudio puts both behind the settings operations, and hands the blocking work to the
 * background worker. Failures travel as JSON with an error word, not as exceptions.
 */
#include "app/kiosk/TerminalAudio.h"

#include "app/kiosk/TerminalSettings.h"

#include <cmath>

namespace Quorvane::Kiosk {
namespace {

Json Failure(const char* word) {
  return Json{{"ok", false}, {"error", word}};
}

// The average of the channels; a volume over full (a software boost) reads as 100.
int VolumePercent(const std::vector<double>& channels) {
  // No channels means no volume control; returning here also avoids dividing by zero below.
  if (channels.empty())
    return 0;
  double sum = 0;
  for (double c : channels)
    sum += c;
  // Channels 0.2 and 0.4 sum to 0.6, average 0.3 and give 30.
  double percent = std::round(sum / static_cast<double>(channels.size()) * 100.0);
  // The negated test also catches NaN, which must not reach the cast to int.
  if (!(percent >= 0))
    return 0;
  return percent > 100 ? 100 : static_cast<int>(percent);
}

Json DeviceList(AudioSystem& audio, bool output) {
  // Asked once before the loop. With no default device, each entry is marked false.
  std::optional<std::string> current = audio.DefaultDevice(output);
  Json list = Json::array();
  for (const AudioDeviceInfo& d : audio.Devices(output))
    list.push_back({{"id", d.id},
                    {"name", d.name.empty() ? d.id : d.name},
                    {"default", current && *current == d.id}});
  return list;
}

// Absent means leave the default as it is, so a missing key, a value that is not a string and an
// empty string count alike.
enum class DeviceArgument { absent, found, unknown };

// Looks the id up only among devices of the asked direction, so an input's id sent as "output" is
// unknown. The id is written even when unknown; use it only after found.
DeviceArgument ResolveDevice(AudioSystem& audio, const Json& request, const char* key, bool output,
                             std::string* id) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string() || it->get<std::string>().empty())
    return DeviceArgument::absent;
  *id = it->get<std::string>();
  for (const AudioDeviceInfo& d : audio.Devices(output))
    if (d.id == *id)
      return DeviceArgument::found;
  return DeviceArgument::unknown;
}

} // namespace

Json AudioReport(AudioSystem& audio) {
  Json reply{{"ok", true},
             {"outputs", DeviceList(audio, true)},
             {"inputs", DeviceList(audio, false)},
             {"volume", 0},
             {"muted", false}};
  // Without a default output the 0 and false set above stand.
  if (std::optional<std::string> output = audio.DefaultDevice(true)) {
    reply["volume"] = VolumePercent(audio.ChannelVolumes(*output));
    reply["muted"] = audio.Muted(*output).value_or(false);
  }
  return reply;
}

Json SetAudio(AudioSystem& audio, const Json& argument, const LogFn& log) {
  // Anything but an object becomes an empty one, because the key loop at the end calls it.key(),
  // which nlohmann allows only on objects.
  const Json request = argument.is_object() ? argument : Json::object();
  std::string output, input;
  // Both devices are resolved before the first write, so an unknown input cannot leave a changed
  // output behind.
  DeviceArgument outputArg = ResolveDevice(audio, request, "output", true, &output);
  if (outputArg == DeviceArgument::unknown)
    return Failure("unknown_device");
  DeviceArgument inputArg = ResolveDevice(audio, request, "input", false, &input);
  if (inputArg == DeviceArgument::unknown)
    return Failure("unknown_device");

  std::optional<double> volume;
  if (auto it = request.find("volume"); it != request.end() && !it->is_null()) {
    if (!it->is_number())
      return Failure("invalid");
    double v = it->get<double>();
    // Written as a negation so that NaN is refused too. Both ends are allowed: 0 becomes 0.0 and
    // 100 becomes 1.0.
    if (!(v >= 0 && v <= 100))
      return Failure("invalid");
    volume = v / 100.0;
  }
  std::optional<bool> muted;
  if (auto it = request.find("muted"); it != request.end() && it->is_boolean())
    muted = it->get<bool>();

  // From here on the system is changed. A later failure returns at once and does not undo the
  // earlier writes.
  if (outputArg == DeviceArgument::found && !audio.SetDefaultDevice(true, output))
    return Failure("failed");
  if (inputArg == DeviceArgument::found && !audio.SetDefaultDevice(false, input))
    return Failure("failed");
  // Volume and mute act on whatever is the default output now.
  std::string target = audio.DefaultDevice(true).value_or("");
  if (volume) {
    // Without an output or a volume control the answer is "unsupported"; "failed" is kept for a
    // write that was refused.
    if (target.empty() || audio.ChannelVolumes(target).empty())
      return Failure("unsupported");
    if (!audio.SetVolume(target, *volume))
      return Failure("failed");
  }
  if (muted) {
    if (target.empty() || !audio.Muted(target))
      return Failure("unsupported");
    if (!audio.SetMuted(target, *muted))
      return Failure("failed");
  }
  std::string keys;
  for (auto it = request.begin(); it != request.end(); ++it) // nlohmann keeps keys sorted
    keys += (keys.empty() ? "" : ",") + it.key();
  if (log)
    log("[Terminal] sound set: " + keys, std::nullopt);
  return Json{{"ok", true}};
}

void ServeAudio(TerminalSettings& settings, std::shared_ptr<AudioSystem> audio, LogFn log,
                std::shared_ptr<Platform::BackgroundWork> background) {
  // Shared by both operations. The job captures the shared pointer, so the sound system stays
  // alive until the work is done, even if the handlers are gone by then.
  auto run = [audio, background](std::function<Json(AudioSystem&)> work,
                                 TerminalSettings::Reply reply) {
    // Without a sound system the answer is given directly, with no job queued.
    if (!audio) {
      reply(Failure("unsupported"));
      return;
    }
    background
        ->Run<Json>([audio, work](const Platform::CancelFlag&) { return work(*audio); },
                    [reply](Json answer) { reply(std::move(answer)); })
        .Detach();
  };
  settings.Serve("audio", [run](const Json&, TerminalSettings::Reply reply) {
    run([](AudioSystem& audio) { return AudioReport(audio); }, std::move(reply));
  });
  settings.Serve("setAudio", [run, log](const Json& args, TerminalSettings::Reply reply) {
    // A call without arguments becomes an empty request, which changes nothing and answers ok.
    Json first = args.is_array() && !args.empty() ? args[0] : Json::object();
    run([first, log](AudioSystem& audio) { return SetAudio(audio, first, log); }, std::move(reply));
  });
}

} // namespace Quorvane::Kiosk
