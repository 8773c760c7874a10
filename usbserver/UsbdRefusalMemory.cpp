/*
 * Keeps one refusal per uid with its time. Entries older than keep_ go when they are looked up or
 * when a new uid needs room.
 */
#include "usbserver/UsbdRefusalMemory.h"

#include <algorithm>

namespace Quorvane::Usb {

// The capacity is at least 1, so a full map has an entry to give up; with 0, Remember would erase
// the end of an empty map.
UsbdRefusalMemory::UsbdRefusalMemory(std::function<Clock::time_point()> now, Clock::duration keep,
                                     size_t capacity)
    : now_(std::move(now)), keep_(keep), capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<std::string> UsbdRefusalMemory::Recall(uid_t uid) {
  auto it = refused_.find(uid);
  if (it == refused_.end())
    return std::nullopt;
  // An entry of exactly keep_ has expired: with 2000 ms, it still counts at 1999 and not at 2000.
  if (now_() - it->second.at >= keep_) {
    refused_.erase(it);
    return std::nullopt;
  }
  return it->second.reason;
}

void UsbdRefusalMemory::Remember(uid_t uid, std::string reason) {
  const auto now = now_();
  // A uid already held is overwritten in place and pushes no one out.
  if (refused_.size() >= capacity_ && !refused_.count(uid)) {
    ForgetExpired(now);
    if (refused_.size() >= capacity_)
      refused_.erase(std::min_element(refused_.begin(), refused_.end(),
                                      [](auto& a, auto& b) { return a.second.at < b.second.at; }));
  }
  refused_[uid] = {now, std::move(reason)};
}

void UsbdRefusalMemory::ForgetExpired(Clock::time_point now) {
  std::erase_if(refused_, [&](const auto& entry) { return now - entry.second.at >= keep_; });
}

} // namespace Quorvane::Usb
