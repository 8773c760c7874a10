/*
 * Drives a running machine through a folder. Each poll first consumes request files found there
 * and passes them to the shared clipboard and script, then writes what those report back as result
 * files. Requests are deleted as they are read, so each is a one-time trigger, while results are
 * written again only when they differ from what the members remember. The send times in video-sent
 * are the exception to replacement, as that file only grows.
 */
#include "lab/up/LabControlDir.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Quorvane::Lab {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> Take(const fs::path& file) {
  std::error_code ec;
  // A missing file is the ordinary case and gives nullopt. An empty file gives an empty string,
  // which still counts as present, so an empty tone-off works as a trigger.
  if (!fs::is_regular_file(file, ec))
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(file, ec);
  return bytes;
}

// Written beside and renamed over.
void Put(const fs::path& file, const std::string& bytes) {
  const fs::path part = file.string() + ".part";
  {
    // The inner block closes and flushes the stream before the rename, so the final name does not
    // appear while bytes are still buffered.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::error_code ec;
  fs::rename(part, file, ec);
}

// A name the client sent stays inside the folder it is written to.
std::string SafeName(const std::string& name, size_t index) {
  // Only the last path component survives: "../../a.txt" becomes "a.txt", while "docs/" has none
  // and becomes "file-0" at index 0.
  const std::string base = fs::path(name).filename().string();
  if (base.empty() || base == "." || base == "..")
    return "file-" + std::to_string(index);
  return base;
}

} // namespace

LabControlDir::LabControlDir(fs::path dir, std::shared_ptr<StreamMachineShared> machine)
    : dir_(std::move(dir)), machine_(std::move(machine)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
}

void LabControlDir::Poll() {
  TakeRequests();
  WriteReceived();
}

void LabControlDir::TakeRequests() {
  auto& clipboard = *machine_->clipboard;
  if (auto text = Take(dir_ / "copy-text"))
    clipboard.CopyText(*text);
  if (auto png = Take(dir_ / "copy-png"))
    clipboard.CopyPng(std::vector<uint8_t>(png->begin(), png->end()));
  std::error_code ec;
  // The marker, not the folder, starts the copy, so files can be placed one by one before it
  // appears.
  if (fs::exists(dir_ / "copy-files.ready", ec)) {
    std::vector<LabClipboard::File> files;
    for (const auto& entry : fs::directory_iterator(dir_ / "copy-files", ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      files.push_back(
          {entry.path().filename().string(),
           std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
    }
    fs::remove(dir_ / "copy-files.ready", ec);
    fs::remove_all(dir_ / "copy-files", ec);
    if (!files.empty())
      clipboard.CopyFiles(std::move(files));
  }
  // With both files present, off is applied first and on wins.
  if (Take(dir_ / "tone-off"))
    machine_->script->MuteTone(true);
  if (Take(dir_ / "tone-on"))
    machine_->script->MuteTone(false);
  if (auto command = Take(dir_ / "command")) {
    std::istringstream in(*command);
    unsigned c = 0, p1 = 0, p2 = 0, p3 = 0;
    // The range check precedes the narrowing casts: "70000 0 0 0" is refused rather than wrapped
    // to 4464, as is a line with fewer than four numbers.
    if (in >> c >> p1 >> p2 >> p3 && c <= 0xFFFF && p1 <= 0xFFFF && p2 <= 0xFFFF && p3 <= 0xFFFF)
      machine_->script->SendCommand(static_cast<uint16_t>(c), static_cast<uint16_t>(p1),
                                    static_cast<uint16_t>(p2), static_cast<uint16_t>(p3));
    else
      std::fprintf(stderr, "control: cannot read the command %s\n", command->c_str());
  }
}

void LabControlDir::WriteVideoSent() {
  const auto& monitors = machine_->options.monitors;
  if (monitors.empty() || monitors[0].fixture != "1080p60-stamped")
    return;
  std::string lines;
  for (const auto& [unit, at] : machine_->sendTimes->Snapshot()) {
    auto& seen = videoSentSeen_[unit];
    // A unit is reported again only if its send time changed.
    if (seen == at)
      continue;
    seen = at;
    lines +=
        std::to_string(unit) + " " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count()) +
        "\n";
  }
  if (lines.empty())
    return;
  // Appended in one write of whole lines; a reader keeps only lines that end.
  std::ofstream out(dir_ / "video-sent", std::ios::app | std::ios::binary);
  out << lines;
}

void LabControlDir::WriteReceived() {
  WriteVideoSent();
  if (auto sent = machine_->script->TakeToneSent())
    Put(dir_ / "tone-sent", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                               sent->time_since_epoch())
                                               .count()));
  auto& clipboard = *machine_->clipboard;
  if (auto text = clipboard.Text(); text && text != lastText_) {
    lastText_ = text;
    Put(dir_ / "got-text", *text);
  }
  if (auto png = clipboard.Png(); png && png != lastPng_) {
    lastPng_ = png;
    Put(dir_ / "got.png", std::string(png->begin(), png->end()));
  }
  const size_t offers = clipboard.OffersReceived();
  if (offers != filesWrittenForOffer_ && clipboard.FilesComplete()) {
    auto files = clipboard.ReceivedFiles();
    // Returning before the offer count is stored lets the next poll try again.
    if (!files)
      return;
    filesWrittenForOffer_ = offers;
    std::error_code ec;
    // The marker goes first and comes back last, holding the file count, so its presence means the
    // folder is fully written.
    fs::remove(dir_ / "got-files.done", ec);
    fs::remove_all(dir_ / "got-files", ec);
    fs::create_directories(dir_ / "got-files", ec);
    for (size_t i = 0; i < files->size(); ++i)
      Put(dir_ / "got-files" / SafeName((*files)[i].name, i), (*files)[i].bytes);
    Put(dir_ / "got-files.done", std::to_string(files->size()));
  }
}

} // namespace Quorvane::Lab
