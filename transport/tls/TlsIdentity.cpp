/*
 * Loads a certificate chain and its private key from files into a TLS context. LoadHostIdentity
 * reads the chain, gets the possible key files from HostKeyCandidates and tries them in order, a
 * key reference before a PEM key, collecting the reason for each failure. A reference is parsed
 * and passed to a process-wide signer factory, but that route ends in an error here, so the key
 * that gets installed is a PEM key matching the first certificate. LoadRendezvousClientIdentity
 * sends an optional client pair down the same path.
 */
#include "transport/tls/TlsIdentity.h"
#include "transport/base/FlatJsonObject.h"
#include "transport/base/Mutex.h"

#include <openssl/err.h>
#include <openssl/ex_data.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <utility>

#if !defined(OPENSSL_IS_BORINGSSL)
#error "BoringSSL required"
#endif

namespace Quorvane::Transport::Tls {
namespace {

// A key reference must carry these three values exactly, letter case included.
constexpr char kProvider[] = "Microsoft Platform Crypto Provider";
constexpr char kAlgorithm[] = "ECDSA_P256";
constexpr char kScope[] = "machine";

Result<std::shared_ptr<HostKeySigner>> DefaultSignerFactory(const HostKeyRef&) {
  return Status(ErrorCode::identity_invalid,
                "a TPM host key reference can only be used on Windows");
}

// Atomic, so the factory can be replaced while another thread is loading an identity.
std::atomic<HostKeySignerFactory> g_signerFactory{&DefaultSignerFactory};

// Kept in each context that received an identity; the signer slot stays empty on this system.
struct HostKeyHolder {
  Mutex mu;
  std::shared_ptr<HostKeySigner> signer QV_GUARDED_BY(mu);
};

// Runs when the context is freed and so ends the holder's life. The pointer may be null for a
// context that got no holder, which delete accepts.
void FreeHolder(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*index*/, long /*argl*/,
                void* /*argp*/) {
  delete static_cast<HostKeyHolder*>(ptr);
}

int HolderIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeHolder);
  return index;
}

// A context that is loaded again keeps its first holder. Null means that the index or the slot
// could not be had.
HostKeyHolder* GetOrCreateHolder(SSL_CTX* ctx) {
  int index = HolderIndex();
  if (index < 0)
    return nullptr;
  auto* holder = static_cast<HostKeyHolder*>(SSL_CTX_get_ex_data(ctx, index));
  if (holder)
    return holder;
  holder = new HostKeyHolder();
  if (SSL_CTX_set_ex_data(ctx, index, holder) != 1) {
    // The context owns the holder only once the slot is set, so until then it must be deleted
    // here.
    delete holder;
    return nullptr;
  }
  return holder;
}

// True for whatever stat can reach, even a file that cannot be read, so opening it may still fail
// later with its own message.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f)
      std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One key candidate being tried.
struct LoadedKey {
  int32_t kind = kPemKeyCandidate;
  std::string path;
  std::shared_ptr<HostKeySigner> signer;
  bssl::UniquePtr<EVP_PKEY> privateKey;
};

Status TryKeyRef(const HostKeyCandidate& c, LoadedKey& out) {
  const Status unreadable(ErrorCode::identity_invalid,
                          "host key reference cannot be read or is too large: " + c.path);
  File f(std::fopen(c.path.c_str(), "rb"));
  if (!f)
    return unreadable;
  std::string text;
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) {
    text.append(chunk, n);
    // Checking after each chunk stops an oversized file early: text exceeds the limit by at most
    // 512 bytes.
    if (text.size() > kMaxKeyRefSize)
      return unreadable;
  }
  // fread returns 0 on an error as well as at the end of the file; without this check a partly
  // read reference would be parsed.
  if (std::ferror(f.get()))
    return unreadable;
  Result<HostKeyRef> ref = ParseHostKeyRef(text);
  if (!ref.Ok())
    return Status(ref.Code(), ref.Detail() + ": " + c.path);
  Result<std::shared_ptr<HostKeySigner>> signer = g_signerFactory.load()(*ref);
  if (!signer.Ok())
    return Status(signer.Code(), signer.Detail() + " (" + c.path + ")");
  // The seam ends here: installing a platform signer into the context is not built on this
  // system, so even a signer from a registered factory cannot be used.
  out.signer = *signer;
  return Status(ErrorCode::identity_invalid,
                "host key named by " + c.path + " cannot be used: no platform key store");
}

Status TryPemKey(const HostKeyCandidate& c, X509* leaf, const std::string& certPath,
                 LoadedKey& out) {
  File f(std::fopen(c.path.c_str(), "rb"));
  if (!f)
    return Status(ErrorCode::no_identity, "host key cannot be opened: " + c.path);
  bssl::UniquePtr<EVP_PKEY> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  // The error queue belongs to the thread, and entries left in it could mislead a later
  // SSL_get_error on an unrelated connection.
  ERR_clear_error();
  if (!key)
    return Status(ErrorCode::identity_invalid, "host key is not a PEM private key: " + c.path);
  // Compares the key with the leaf's public key, so a stale or foreign key file is refused before
  // the context is touched.
  bool matches = X509_check_private_key(leaf, key.get()) == 1;
  ERR_clear_error();
  if (!matches)
    return Status(ErrorCode::identity_invalid,
                  "host key " + c.path + " does not match host certificate " + certPath);
  out.privateKey = std::move(key);
  return Status::Ok();
}

} // namespace

// A null factory restores the default, so the stored pointer can be called without a check.
void SetHostKeySignerFactory(HostKeySignerFactory factory) {
  g_signerFactory.store(factory ? factory : &DefaultSignerFactory);
}

Result<HostKeyRef> ParseHostKeyRef(std::string_view text) {
  auto fail = [](std::string detail) {
    return Result<HostKeyRef>(ErrorCode::identity_invalid, std::move(detail));
  };
  if (text.size() > kMaxKeyRefSize)
    return fail("host.keyref is too large");
  if (text.starts_with("\xEF\xBB\xBF"))
    text.remove_prefix(3);
  std::map<std::string, std::string> m;
  // The one byte-order mark the format allows is gone; the reader refuses a second.
  if (!ReadFlatJsonObject(text, m))
    return fail("host.keyref is not a JSON object of string fields");
  // Presence is checked first because operator[] below would insert an empty string for an absent
  // field and blame its value instead.
  for (const char* k : {"provider", "keyName", "algorithm", "scope"})
    if (!m.count(k))
      return fail("host.keyref needs provider, keyName, algorithm and scope");
  if (m["algorithm"] != kAlgorithm)
    return fail("host.keyref algorithm " + m["algorithm"] + " is not " + kAlgorithm);
  if (m["scope"] != kScope)
    return fail("host.keyref scope " + m["scope"] + " is not " + kScope);
  if (m["provider"] != kProvider)
    return fail("host.keyref provider " + m["provider"] + " is not " + kProvider);
  const std::string& name = m["keyName"];
  if (name.empty() || name.size() > 512)
    return fail("host.keyref keyName is empty or too long");
  // The bytes are read as unsigned, so those of UTF-8 text from 0x80 up pass; as signed values
  // they would fall below 0x20 and be refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F)
      return fail("host.keyref keyName has a control character");
  return HostKeyRef{m["provider"], name};
}

// Either name leads to the same pair: "host.key" and "host.keyref" both give the reference first
// and the PEM key second, each listed only if it exists.
Result<std::vector<HostKeyCandidate>> HostKeyCandidates(const std::string& keyPath) {
  std::string refPath, pemPath;
  if (keyPath.size() >= 7 && EndsWith(keyPath, ".keyref")) {
    refPath = keyPath;
    // Drops the final "ref", turning "host.keyref" into "host.key".
    pemPath = keyPath.substr(0, keyPath.size() - 3);
  } else if (keyPath.size() >= 4 && EndsWith(keyPath, ".key")) {
    pemPath = keyPath;
    refPath = keyPath + "ref";
  } else {
    // Other names are not checked for existence; a missing file shows up when TryPemKey opens it.
    return std::vector<HostKeyCandidate>{{kPemKeyCandidate, keyPath}};
  }
  std::vector<HostKeyCandidate> out;
  if (FileExists(refPath))
    out.push_back({kKeyRefCandidate, refPath});
  if (FileExists(pemPath))
    out.push_back({kPemKeyCandidate, pemPath});
  if (out.empty())
    return Status(ErrorCode::no_identity,
                  "no host key: neither " + pemPath + " nor " + refPath + " exists");
  return out;
}

Status LoadHostIdentity(SSL_CTX* ctx, const std::string& certPath, const std::string& keyPath) {
  if (!ctx)
    return Status(ErrorCode::internal, "no TLS context for the host certificate");
  std::vector<bssl::UniquePtr<X509>> certs;
  {
    File f(std::fopen(certPath.c_str(), "rb"));
    if (!f)
      return Status(ErrorCode::no_identity, "host certificate cannot be opened: " + certPath);
    // Reading stops when no further certificate is returned. At the end of the file that also
    // queues an error, which is cleared below.
    while (X509* c = PEM_read_X509(f.get(), nullptr, nullptr, nullptr))
      certs.emplace_back(c);
    ERR_clear_error();
  }
  if (certs.empty())
    return Status(ErrorCode::identity_invalid,
                  "host certificate is not a PEM certificate chain: " + certPath);

  Result<std::vector<HostKeyCandidate>> candidates = HostKeyCandidates(keyPath);
  if (!candidates.Ok())
    return candidates.GetStatus();

  std::vector<Status> failures;
  std::shared_ptr<LoadedKey> chosen;
  for (const auto& c : *candidates) {
    auto loaded = std::make_shared<LoadedKey>();
    loaded->kind = c.kind;
    loaded->path = c.path;
    // The first certificate in the file must be the host's own, since the key is matched against
    // it.
    Status s = c.kind == kKeyRefCandidate ? TryKeyRef(c, *loaded)
                                          : TryPemKey(c, certs[0].get(), certPath, *loaded);
    if (s.IsOk()) {
      chosen = std::move(loaded);
      break;
    }
    failures.push_back(std::move(s));
  }
  if (!chosen) {
    // A lone failure keeps its own code, such as no_identity for a file that cannot be opened. Two
    // failures become one identity_invalid with both details joined by "; ".
    if (failures.size() == 1)
      return failures[0];
    std::string joined;
    for (const auto& f : failures)
      joined += (joined.empty() ? "" : "; ") + f.detail;
    return Status(ErrorCode::identity_invalid,
                  "neither host key matches host certificate " + certPath + ": " + joined);
  }

  HostKeyHolder* holder = GetOrCreateHolder(ctx);
  if (!holder) {
    ERR_clear_error();
    return Status(ErrorCode::internal, "cannot attach the host key to the TLS context");
  }
  // The certificate goes in before the key, because a new key could be refused as a mismatch with
  // an earlier certificate. Clearing the chain keeps a repeated load from adding to the previous
  // one.
  bool installed =
      SSL_CTX_use_certificate(ctx, certs[0].get()) == 1 && SSL_CTX_clear_chain_certs(ctx) == 1;
  // Starts at 1 because entry 0 is the leaf. The add1 call takes its own reference, so certs can
  // release its copies on return.
  for (size_t i = 1; installed && i < certs.size(); ++i)
    installed = SSL_CTX_add1_chain_cert(ctx, certs[i].get()) == 1;
  if (!installed) {
    ERR_clear_error();
    return Status(ErrorCode::internal, "host certificate cannot be installed: " + certPath);
  }
  if (SSL_CTX_use_PrivateKey(ctx, chosen->privateKey.get()) != 1) {
    ERR_clear_error();
    return Status(ErrorCode::internal, "host key cannot be installed: " + chosen->path);
  }
  // A context used before may still hold a signing method or an algorithm list; resetting both
  // leaves signing to the PEM key with the library's defaults.
  SSL_CTX_set_private_key_method(ctx, nullptr);
  SSL_CTX_set_signing_algorithm_prefs(ctx, nullptr, 0);
  {
    MutexLock lock(holder->mu);
    holder->signer.reset();
  }
  ERR_clear_error();
  return Status::Ok();
}

Status LoadRendezvousClientIdentity(SSL_CTX* ctx, const std::string& certPath,
                                    const std::string& keyPath) {
  // Two empty paths mean that no client certificate is configured, which succeeds even without a
  // context; a single path is refused as incomplete.
  if (certPath.empty() && keyPath.empty())
    return Status::Ok();
  if (certPath.empty() || keyPath.empty())
    return Status(ErrorCode::invalid_arg,
                  "rendezvous client certificate needs both a certificate and a key path");
  if (!ctx)
    return Status(ErrorCode::internal, "no TLS context for the rendezvous client certificate");
  return LoadHostIdentity(ctx, certPath, keyPath);
}

} // namespace Quorvane::Transport::Tls
