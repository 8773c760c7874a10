/*
 * Turns outside values into ones the session can show or act on: a received device name into card
 * text, setting texts and a tunable's number into enumerators, and round-trip times into a
 * verdict. The functions share no changing state, so they need no order of calls. A name is
 * repaired, decoded, filtered and then trimmed, each step relying on the one before. The text
 * conversions of a setting search one table in both directions, so the two cannot drift apart.
 */
#include "app/stream/session/SessionControls.h"

#include "wire/Utf8.h"

namespace Quorvane::Stream {

namespace {
// Decodes one scalar of well-formed UTF-8 (the caller repaired the text).
char32_t DecodeAt(std::string_view text, size_t at, size_t length) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise widen to a negative
  // number and spoil the shifts. The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = 0x20AC.
  const auto b = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  if (length == 1)
    return b(0);
  if (length == 2)
    return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (length == 3)
    return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Controls, line and paragraph separators and the bidirectional formatting characters: none of
// them belongs in a device name on a card.
bool Unshowable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The first matching row wins, so texts within a table must differ. The whole text is compared,
// and "hd72" finds nothing.
template <class E, size_t N>
std::optional<E> FromRaw(std::string_view raw, const std::pair<E, const char*> (&table)[N]) {
  for (const auto& [value, text] : table)
    if (raw == text)
      return value;
  return std::nullopt;
}
// A value without a row gives an empty text, which no row of the tables below reads back.
template <class E, size_t N>
const char* ToRaw(E value, const std::pair<E, const char*> (&table)[N]) {
  for (const auto& [v, text] : table)
    if (v == value)
      return text;
  return "";
}

const std::pair<MenuHintPosition, const char*> kHint[] = {{MenuHintPosition::left, "left"},
                                                          {MenuHintPosition::center, "center"},
                                                          {MenuHintPosition::right, "right"}};
const std::pair<WebcamResolution, const char*> kResolution[] = {
    {WebcamResolution::sd480, "sd480"},
    {WebcamResolution::hd720, "hd720"},
    {WebcamResolution::hd1080, "hd1080"}};
// The text for automatic is "auto", not the enumerator's name. Changing a text here makes settings
// stored under the old one read as none.
const std::pair<WebcamBitrate, const char*> kBitrate[] = {
    {WebcamBitrate::automatic, "auto"}, {WebcamBitrate::kbps500, "kbps500"},
    {WebcamBitrate::mbps1, "mbps1"},    {WebcamBitrate::mbps2, "mbps2"},
    {WebcamBitrate::mbps4, "mbps4"},    {WebcamBitrate::mbps6, "mbps6"},
    {WebcamBitrate::mbps8, "mbps8"}};
} // namespace

std::string CleanPeerName(std::string_view received) {
  const std::string text = Utf8Repaired(AsBytes(received));
  std::string out;
  // Steps by whole sequences, so a character is kept or dropped entire and the result stays valid
  // UTF-8. A length of zero would never advance, hence the break.
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(AsBytes(text).subspan(at));
    if (length == 0)
      break; // cannot happen after the repair
    if (!Unshowable(DecodeAt(text, at, length)))
      out.append(text, at, length);
    at += length;
  }
  // Trimming comes after the filter because a dropped character can expose a space: a newline
  // followed by " Mac " leaves " Mac ", then "Mac". Spaces inside the name stay.
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos)
    return "Another device";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

const char* RawValue(MenuHintPosition value) {
  return ToRaw(value, kHint);
}
const char* RawValue(WebcamResolution value) {
  return ToRaw(value, kResolution);
}
const char* RawValue(WebcamBitrate value) {
  return ToRaw(value, kBitrate);
}
std::optional<MenuHintPosition> MenuHintPositionFromRaw(std::string_view raw) {
  return FromRaw(raw, kHint);
}
std::optional<WebcamResolution> WebcamResolutionFromRaw(std::string_view raw) {
  return FromRaw(raw, kResolution);
}
std::optional<WebcamBitrate> WebcamBitrateFromRaw(std::string_view raw) {
  return FromRaw(raw, kBitrate);
}

std::pair<uint16_t, uint16_t> Size(WebcamResolution value) {
  switch (value) {
  case WebcamResolution::sd480:
    return {640, 480};
  case WebcamResolution::hd720:
    return {1280, 720};
  case WebcamResolution::hd1080:
    return {1920, 1080};
  }
  // Reached only by a value outside the enumerators, which is treated as hd720.
  return {1280, 720};
}

uint32_t FixedBitrate(WebcamBitrate value) {
  switch (value) {
  case WebcamBitrate::automatic:
    return 0;
  case WebcamBitrate::kbps500:
    return 500000;
  case WebcamBitrate::mbps1:
    return 1000000;
  case WebcamBitrate::mbps2:
    return 2000000;
  case WebcamBitrate::mbps4:
    return 4000000;
  case WebcamBitrate::mbps6:
    return 6000000;
  case WebcamBitrate::mbps8:
    return 8000000;
  }
  return 0;
}

// Searches the list instead of casting, since a cast would accept numbers that have no enumerator:
// 6 gives none, 7 gives ackInFlightBudget. A new tunable must join kAllHostTunables to be
// recognised.
std::optional<HostTunable> HostTunableFromRaw(uint16_t raw) {
  for (auto tunable : kAllHostTunables)
    if (static_cast<uint16_t>(tunable) == raw)
      return tunable;
  return std::nullopt;
}

const char* LogLabel(HostTunable tunable) {
  switch (tunable) {
  case HostTunable::staticRefine:
    return "Static Refinement";
  case HostTunable::datagramVideo:
    return "Datagram Video";
  case HostTunable::cappedCQ:
    return "Capped CQ";
  case HostTunable::qualityAbr:
    return "Quality ABR";
  case HostTunable::abrTransportRate:
    return "ABR Uses Transport Rate";
  case HostTunable::ackInFlightBudget:
    return "Unacked Frame Budget";
  }
  return "";
}

// A delay counts only when it is both well above the minimum and at least twice it. With a minimum
// of 20, 70 is congested and 40 is strained; 130 over a minimum of 80 has an excess of 50 but is
// not doubled, so it stays OK.
std::string ClassifyPathDelay(int rtt, int min) {
  // Zero or less is taken as no measurement. Without this, a minimum of 0 would make every
  // positive delay count as doubled.
  if (rtt < 1 || min < 1)
    return "OK";
  const int excess = rtt - min;
  const bool doubled = rtt >= 2 * min;
  if (excess >= 50)
    return doubled ? "NETWORK-CONGESTED" : "OK";
  if (excess >= 20)
    return doubled ? "NETWORK-STRAINED" : "OK";
  return "OK";
}

} // namespace Quorvane::Stream
