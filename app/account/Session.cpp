#include "app/account/Session.h"
#include "app/account/SecretMember.h"
#include "base/WipingAllocator.h"
#include "platform/core/JsonText.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <vector>

namespace Quorvane::Account {

namespace {
// A document that holds the token: every string block it frees, the parser's and the encoder's
// growing buffers included, is zeroed first.
using SecretJson = nlohmann::basic_json<std::map, std::vector, WipedString::Text>;

void WipeText(std::string& text) {
  WipeMemory(text.data(), text.capacity());
  text.clear();
}

// The text on the heap, zeroed when the last holder lets it go.
std::shared_ptr<const std::string> HeldWiped(std::string&& text) {
  return std::shared_ptr<const std::string>(new std::string(std::move(text)), [](std::string* t) {
    WipeText(*t);
    delete t;
  });
}

// Standard Base64 with padding; none on any character outside the alphabet or bad padding.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only at the very end, at most two, and nothing after it.
        if (i + 4 != text.size() || k < 2)
          return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0 || (v[k] = value(c)) < 0)
        return std::nullopt;
    }
    uint32_t bits =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(char(bits >> 16));
    if (pad < 2)
      out.push_back(char((bits >> 8) & 0xff));
    if (pad < 1)
      out.push_back(char(bits & 0xff));
  }
  return out;
}

const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> StringMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = Member(object, key);
  if (!v || !v->is_string())
    return std::nullopt;
  return v->get<std::string>();
}
} // namespace

std::optional<double> TokenExpiry(std::string_view token) {
  // Every "." splits, so an empty payload stays in its place.
  size_t firstDot = token.find('.');
  if (firstDot == std::string_view::npos)
    return std::nullopt;
  size_t secondDot = token.find('.', firstDot + 1);
  const std::string_view piece =
      token.substr(firstDot + 1, secondDot == std::string_view::npos ? std::string_view::npos
                                                                     : secondDot - firstDot - 1);
  // A piece of the token: one block, zeroed when read.
  std::string payload;
  payload.reserve(piece.size() + 3);
  payload.assign(piece);
  std::replace(payload.begin(), payload.end(), '-', '+');
  std::replace(payload.begin(), payload.end(), '_', '/');
  while (payload.size() % 4 != 0)
    payload.push_back('=');
  auto bytes = DecodeBase64(payload);
  WipeText(payload);
  if (!bytes)
    return std::nullopt;
  auto json = Platform::ParseJson(*bytes);
  WipeText(*bytes);
  const nlohmann::json* exp = json.is_discarded() ? nullptr : Member(json, "exp");
  if (!exp || !exp->is_number())
    return std::nullopt;
  double seconds = exp->get<double>();
  if (!std::isfinite(seconds))
    return std::nullopt;
  return seconds;
}

bool QuorvaneSession::IsExpired(double now) const {
  if (auto expiry = TokenExpiry(accessToken.View()))
    return now >= *expiry;
  return now - obtainedAt > kNoExpiryLifetime;
}

std::string QuorvaneSession::Email() const {
  if (auto email = StringMember(user, "email"))
    return *email;
  if (auto upn = StringMember(user, "userPrincipalName"))
    return *upn;
  return "";
}

std::string QuorvaneSession::UserKey() const {
  for (const char* key : {"id", "_id"})
    if (auto id = StringMember(user, key); id && !id->empty())
      return *id;
  std::string email = Email();
  if (!email.empty()) {
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return email;
  }
  return "unknown-user";
}

std::optional<std::string> QuorvaneSession::Encode() const {
  nlohmann::json rest = {{"user", user.is_object() ? user : nlohmann::json::object()},
                         {"tenant", tenant.is_object() ? tenant : nlohmann::json::object()},
                         {"provider", provider},
                         {"obtainedAt", obtainedAt}};
  // The records' text is made valid UTF-8 first; the token joins them only in the document whose
  // buffers are zeroed, and leaves it as one block of the exact size.
  SecretJson j = SecretJson::parse(Platform::JsonText(rest), nullptr, false);
  if (j.is_discarded())
    return std::nullopt;
  j["accessToken"] = WipedString::Text(accessToken.View().data(), accessToken.size());
  const WipedString::Text text = j.dump(-1, ' ', false, SecretJson::error_handler_t::replace);
  return std::string(text.data(), text.size());
}

std::optional<QuorvaneSession> QuorvaneSession::Decode(std::string_view blob) {
  if (!Platform::JsonNestingWithin(blob, Platform::kMaxJsonDepth))
    return std::nullopt;
  // The token is taken out before the parser reads the rest: the parser keeps copies of what it
  // reads in buffers it frees without zeroing. The text is held where it is zeroed.
  WipedString::Text document(blob.data(), blob.size());
  SecretMember token = TakeSecretMember(document, "accessToken");
  if (token.kind != SecretMember::Kind::found || token.value.empty())
    return std::nullopt;
  const nlohmann::json j = Platform::ParseJson(std::string_view(document.data(), document.size()));
  WipeMemory(document.data(), document.capacity());
  if (j.is_discarded() || !j.is_object())
    return std::nullopt;
  QuorvaneSession session;
  session.accessToken = std::move(token.value);
  for (auto [key, field] : {std::pair{"user", &session.user}, {"tenant", &session.tenant}})
    if (const nlohmann::json* v = Member(j, key); v && v->is_object())
      *field = *v;
  if (const nlohmann::json* at = Member(j, "obtainedAt"); at && at->is_number()) {
    double seconds = at->get<double>();
    session.obtainedAt = std::isfinite(seconds) ? seconds : 0;
  }
  if (auto provider = StringMember(j, "provider"))
    session.provider = *provider;
  return session;
}

SessionStore::SessionStore(Platform::CredentialStore& store, Platform::Clock& clock,
                           Platform::SerialQueue& io, Platform::Required<LogSink> log)
    : store_(store), clock_(clock), io_(io), log_(std::move(log)) {}

void SessionStore::Preload(Platform::MainExecutor& main, std::function<void()> done) {
  io_.Post([this, &main, done = std::move(done)]() mutable {
    // Read without the lock: the main thread may save or clear meanwhile, and then wins.
    auto lookup = store_.Lookup(kService, kAccount);
    {
      Platform::MutexLock lock(mutex_);
      Fill(lookup);
    }
    main.Post(std::move(done));
  });
}

std::optional<QuorvaneSession> SessionStore::LoadLocked() {
  if (loaded_)
    return cached_;
  Platform::CredentialLookup lookup = store_.Lookup(kService, kAccount);
  Fill(lookup);
  return cached_;
}

void SessionStore::Fill(Platform::CredentialLookup& lookup) {
  // A store that could not be asked is asked again next time: the service may come back.
  if (!loaded_ && lookup.status != Platform::CredentialLookup::Status::failed) {
    loaded_ = true;
    if (lookup.status == Platform::CredentialLookup::Status::found)
      cached_ = QuorvaneSession::Decode(lookup.data);
  }
  WipeText(lookup.data);
}

void SessionStore::WriteBehind(std::optional<std::string> blob) {
  // The blob carries the token: it waits for the queue in one block, zeroed once written.
  std::shared_ptr<const std::string> held = blob ? HeldWiped(std::move(*blob)) : nullptr;
  // Only the credential store is needed there: it outlives the queue, this object need not.
  io_.Post([&store = store_, keeping = keeping_, held = std::move(held)] {
    if (held)
      keeping->Written(store.Write(kService, kAccount, *held)); // failed: in memory for this run
    else if (store.Delete(kService, kAccount))
      keeping->Written(true);
  });
}

void SessionStore::Keeping::Written(bool kept) {
  std::function<void()> tell;
  {
    Platform::MutexLock lock(mutex);
    notKept = !kept;
    if (!kept)
      tell = notify;
  }
  if (tell)
    tell();
}

bool SessionStore::KeptForThisRunOnly() const {
  Platform::MutexLock lock(keeping_->mutex);
  return keeping_->notKept;
}

void SessionStore::WatchKeeping(std::function<void()> notKept) {
  Platform::MutexLock lock(keeping_->mutex);
  keeping_->notify = std::move(notKept);
}

std::optional<QuorvaneSession> SessionStore::Load() {
  Platform::MutexLock lock(mutex_);
  return LoadLocked();
}

std::optional<QuorvaneSession> SessionStore::Current() {
  bool expired = false;
  std::vector<std::function<void()>> ended;
  std::optional<QuorvaneSession> session;
  {
    // One hold for the test and the removal: a session saved meanwhile by another thread is
    // never the one removed here.
    Platform::MutexLock lock(mutex_);
    session = LoadLocked();
    if (session && session->IsExpired(clock_.WallSeconds())) {
      expired = true;
      cached_.reset();
      WriteBehind(std::nullopt);
      ended = ended_;
    }
  }
  if (!expired)
    return session;
  log_("[Auth] stored session expired — clearing");
  for (const auto& tell : ended)
    tell();
  return std::nullopt;
}

void SessionStore::Save(const QuorvaneSession& session) {
  std::vector<std::function<void()>> ended;
  {
    Platform::MutexLock lock(mutex_);
    // Before the stored session is known, whichever it was may be replaced: counted as ended.
    if (!loaded_ || (cached_ && cached_->accessToken != session.accessToken))
      ended = ended_;
    cached_ = session;
    loaded_ = true;
    if (auto blob = session.Encode())
      WriteBehind(std::move(blob));
  }
  for (const auto& tell : ended)
    tell();
}

void SessionStore::Clear() {
  std::vector<std::function<void()>> ended;
  {
    Platform::MutexLock lock(mutex_);
    cached_.reset();
    loaded_ = true;
    WriteBehind(std::nullopt);
    ended = ended_;
  }
  for (const auto& tell : ended)
    tell();
}

void SessionStore::WatchEnds(std::function<void()> ended) {
  Platform::MutexLock lock(mutex_);
  ended_.push_back(std::move(ended));
}

} // namespace Quorvane::Account
