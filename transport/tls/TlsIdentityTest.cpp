/*
 * Exercises the host key reference parser on literal text, then the identity loading functions on
 * real files. The parser tests run a table of good and bad texts and each proper prefix of a good
 * one, and pin the exact refusal message. The file tests share a fixture that gives each test a
 * fresh temporary directory, a generated PKI and an empty SSL_CTX, so nothing carries over between
 * tests. Inside one test the steps do build on each other, because they add, overwrite and remove
 * files in that directory.
 */
#include "transport/tls/TlsIdentity.h"

#include "lab/pki/LabPki.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Quorvane::Transport::Tls {
namespace {

namespace fs = std::filesystem;

// The smallest reference the tests use that parses: four string fields, no padding, closing brace
// last. Other tests append spaces to it or cut it, so whitespace after the brace here would break
// the prefix test, where a cut inside that whitespace would still parse.
const std::string kGoodRef =
    R"({"provider":"Microsoft Platform Crypto Provider","keyName":"k","algorithm":"ECDSA_P256","scope":"machine"})";

const std::string kNotObject = "host.keyref is not a JSON object of string fields";

// Several rows are wrong in more than one way and so fix which fault is reported first: the row
// with provider Other, algorithm RSA and scope user must name the algorithm, and a lone provider
// "p" must be reported as missing fields, not as a wrong provider.
TEST(HostKeyRef, ParseTable) {
  struct Case {
    std::string text;
    std::string error; // empty: parses
  };
  // Stops after a comma with the object still open, so a row appends its own keyName and closing
  // brace and differs from a good reference only in that tail.
  const std::string head =
      R"({"provider":"Microsoft Platform Crypto Provider","algorithm":"ECDSA_P256","scope":"machine",)";
  const Case cases[] = {
      {kGoodRef, ""},
      {"\xEF\xBB\xBF \n" + kGoodRef + " \r\n", ""},
      {head + R"("keyName":"k\ud83d\ude00\u00e9","extra":"x"})", ""},
      {R"({"provider":"Microsoft Platform Crypto Provider","keyName":"k","algorithm":"ECDSA_P256","scope":"user"})",
       "host.keyref scope user is not machine"},
      {head + R"("keyName":"k","keyName":"j"})",
       "host.keyref is not a JSON object of string fields"},
      {head + R"("keyName":5})", "host.keyref is not a JSON object of string fields"},
      {head + R"("keyName":"k"} x)", "host.keyref is not a JSON object of string fields"},
      {head + R"("keyName":"\u0000"})", "host.keyref is not a JSON object of string fields"},
      {head + R"("keyName":"\udc00"})", "host.keyref is not a JSON object of string fields"},
      {head + R"("keyName":"\ud800x"})", "host.keyref is not a JSON object of string fields"},
      {head + R"("keyName":"\x"})", "host.keyref is not a JSON object of string fields"},
      // Hostile shapes: anything but one flat object of strings, read once.
      {head + R"("keyName":"k","extra":{"a":"b"}})", kNotObject},
      {head + R"("keyName":"k","extra":["a"]})", kNotObject},
      {head + R"("keyName":"k","extra":null})", kNotObject},
      {head + R"("keyName":"k","extra":true})", kNotObject},
      {head + R"("keyName":"k",})", kNotObject},
      {head + R"("keyName":"k")", kNotObject},
      {head + R"("keyName" "k"})", kNotObject},
      {head + R"("keyName":"k"}{})", kNotObject},
      {head + R"("keyName":"k"} // note)", kNotObject},
      {head + R"("k\u0000ey":"x","keyName":"k"})", kNotObject},
      {head + R"("keyName":"\ud83d\u0041"})", kNotObject},
      {head + R"("keyName":"\ud83d"})", kNotObject},
      {head + R"("keyName":"\u12"})", kNotObject},
      {head + R"("keyName":"\u12g4"})", kNotObject},
      {head + "\"keyName\":\"k\nl\"}", kNotObject},
      {"[" + kGoodRef + "]", kNotObject},
      {R"("keyName")", kNotObject},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + kGoodRef, kNotObject},
      {std::string(2000, '[') + std::string(2000, ']'), kNotObject},
      {head + "\"keyName\":\"k\",\"extra\":" + std::string(1000, '[') + std::string(1000, ']') +
           "}",
       kNotObject},
      // The file is UTF-8 text: a byte that starts no UTF-8 sequence, or a cut sequence, is
      // refused.
      {head + "\"keyName\":\"k\xFF\"}", kNotObject},
      {head + "\"keyName\":\"k\xC3\"}", kNotObject},
      {R"({"provider":"p"})", "host.keyref needs provider, keyName, algorithm and scope"},
      {"{}", "host.keyref needs provider, keyName, algorithm and scope"},
      {R"({"provider":"Other","keyName":"k","algorithm":"RSA","scope":"user"})",
       "host.keyref algorithm RSA is not ECDSA_P256"},
      {R"({"provider":"Other","keyName":"k","algorithm":"ECDSA_P256","scope":"machine"})",
       "host.keyref provider Other is not Microsoft Platform Crypto Provider"},
      {head + R"("keyName":""})", "host.keyref keyName is empty or too long"},
      {head + R"("keyName":")" + std::string(513, 'k') + "\"}",
       "host.keyref keyName is empty or too long"},
      {head + R"("keyName":"a\tb"})", "host.keyref keyName has a control character"},
      {head + "\"keyName\":\"a\x7f\"}", "host.keyref keyName has a control character"},
      {kGoodRef + std::string(4097 - kGoodRef.size(), ' '), "host.keyref is too large"},
  };
  // An empty error means the row must parse. Otherwise code and message are both compared, and the
  // text is streamed so that a failure names its row.
  for (const auto& c : cases) {
    Result<HostKeyRef> r = ParseHostKeyRef(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.Ok()) << c.text << " -> " << r.Detail();
    } else {
      EXPECT_EQ(r.Code(), ErrorCode::identity_invalid) << c.text;
      EXPECT_EQ(r.Detail(), c.error) << c.text;
    }
  }
  // The table checks only that good texts are accepted; this checks that the parsed value comes
  // back.
  EXPECT_EQ(ParseHostKeyRef(kGoodRef)->keyName, "k");
}

// A file cut short anywhere is refused as a whole, never read as the members before the cut.
TEST(HostKeyRef, EveryCutOfAGoodFileIsRefused) {
  // Runs from the empty text (n = 0) to the text lacking just its closing brace (n = size - 1).
  // The full text is left out because it parses.
  for (size_t n = 0; n < kGoodRef.size(); ++n) {
    Result<HostKeyRef> r = ParseHostKeyRef(kGoodRef.substr(0, n));
    ASSERT_FALSE(r.Ok()) << n;
    EXPECT_EQ(r.Detail(), kNotObject) << kGoodRef.substr(0, n);
  }
}

// Members are rebuilt for each test, since gtest constructs a new fixture object every time.
class TlsIdentityFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qv-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pki_ = Lab::MakeLoopbackPki("Identity Test");
    files_ = pki_.WriteFiles(dir_);
    // A chain: server certificate then its CA.
    Write(dir_ / "chain.pem", pki_.server.Pem() + pki_.ca.Pem());
    ctx_.reset(SSL_CTX_new(TLS_method()));
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // next call sees the whole file. Truncation lets a test replace a file it wrote earlier.
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  std::string P(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
  Lab::LoopbackPki pki_;
  Lab::LoopbackPki::Files files_;
  bssl::UniquePtr<SSL_CTX> ctx_;
};

TEST_F(TlsIdentityFiles, KeyCandidates) {
  Write(dir_ / "id.keyref", kGoodRef);
  auto c = HostKeyCandidates(P("id.key"));
  ASSERT_TRUE(c.Ok());
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].kind, kKeyRefCandidate);
  Write(dir_ / "id.key", "x");
  c = HostKeyCandidates(P("id.keyref"));
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].path, P("id.keyref"));
  EXPECT_EQ((*c)[1].path, P("id.key"));
  auto none = HostKeyCandidates(P("nothing.key"));
  EXPECT_EQ(none.Code(), ErrorCode::no_identity);
  EXPECT_EQ(none.Detail(),
            "no host key: neither " + P("nothing.key") + " nor " + P("nothing.keyref") + " exists");
  // A path ending in .pem is returned as a candidate even though no such file exists; the missing
  // file shows up later, when LoadHostIdentity tries to open it (see FileFaults).
  c = HostKeyCandidates(P("missing.pem"));
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].kind, kPemKeyCandidate);
}

// The first certificate of chain.pem must become the context's own and the CA after it the extra
// chain. The get0 calls return borrowed pointers, so nothing is freed here.
TEST_F(TlsIdentityFiles, LoadsAPemChain) {
  ASSERT_TRUE(LoadHostIdentity(ctx_.get(), P("chain.pem"), files_.serverKeyPem).IsOk());
  X509* installed = SSL_CTX_get0_certificate(ctx_.get());
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(X509_cmp(installed, pki_.server.x509.get()), 0);
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx_.get(), &chain), 1);
  ASSERT_EQ(sk_X509_num(chain), 1u);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), pki_.ca.x509.get()), 0);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx_.get()), 1);
}

TEST_F(TlsIdentityFiles, KeyReferenceAndPemFallback) {
  // A reference alone can never be used here.
  Write(dir_ / "host.keyref", kGoodRef);
  // host.key does not exist yet; the reference is found beside the path that was asked for.
  Status s = LoadHostIdentity(ctx_.get(), P("chain.pem"), P("host.key"));
  EXPECT_EQ(s.code, ErrorCode::identity_invalid);
  EXPECT_EQ(s.detail,
            "a TPM host key reference can only be used on Windows (" + P("host.keyref") + ")");

  // With a matching PEM key beside it, the PEM key is used.
  fs::copy_file(files_.serverKeyPem, dir_ / "host.key");
  EXPECT_TRUE(LoadHostIdentity(ctx_.get(), P("chain.pem"), P("host.key")).IsOk());

  // With a key of another certificate, both failures are reported.
  Write(dir_ / "host.key", Lab::NewEcKey().PrivatePem());
  s = LoadHostIdentity(ctx_.get(), P("chain.pem"), P("host.key"));
  EXPECT_EQ(s.code, ErrorCode::identity_invalid);
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason given
  // for the reference follows the prefix and is not pinned here.
  EXPECT_EQ(s.detail.rfind("neither host key matches host certificate " + P("chain.pem") + ": ", 0),
            0u)
      << s.detail;
  EXPECT_NE(s.detail.find("; host key " + P("host.key") + " does not match host certificate"),
            std::string::npos)
      << s.detail;

  // 4096 bytes of reference are read; one more is refused before parsing.
  fs::remove(dir_ / "host.key");
  // Padding fills the file to exactly 4096 bytes. Getting the platform refusal, not a size or
  // parse error, shows that the reference was read and parsed. host.key was removed first, since a
  // usable PEM key would hide the reference's error.
  Write(dir_ / "host.keyref", kGoodRef + std::string(4096 - kGoodRef.size(), ' '));
  EXPECT_NE(LoadHostIdentity(ctx_.get(), P("chain.pem"), P("host.key")).detail.find("Windows"),
            std::string::npos);
  Write(dir_ / "host.keyref", kGoodRef + std::string(4097 - kGoodRef.size(), ' '));
  EXPECT_EQ(LoadHostIdentity(ctx_.get(), P("chain.pem"), P("host.key")).detail,
            "host key reference cannot be read or is too large: " + P("host.keyref"));
  // A parser refusal is passed on with the file's path appended.
  Write(dir_ / "host.keyref", R"({"provider":"p"})");
  EXPECT_EQ(LoadHostIdentity(ctx_.get(), P("chain.pem"), P("host.key")).detail,
            "host.keyref needs provider, keyName, algorithm and scope: " + P("host.keyref"));
}

// A file that cannot be opened gives no_identity, while one that opens but does not hold the
// expected PEM gives identity_invalid. junk.pem serves as both a bad certificate and a bad key.
TEST_F(TlsIdentityFiles, FileFaults) {
  Write(dir_ / "junk.pem", "not a certificate");
  struct Case {
    std::string cert, key;
    ErrorCode code;
    std::string detail;
  };
  const Case cases[] = {
      {P("absent.pem"), files_.serverKeyPem, ErrorCode::no_identity,
       "host certificate cannot be opened: " + P("absent.pem")},
      {P("junk.pem"), files_.serverKeyPem, ErrorCode::identity_invalid,
       "host certificate is not a PEM certificate chain: " + P("junk.pem")},
      {P("chain.pem"), P("junk.pem"), ErrorCode::identity_invalid,
       "host key is not a PEM private key: " + P("junk.pem")},
      {P("chain.pem"), P("absent.pem"), ErrorCode::no_identity,
       "host key cannot be opened: " + P("absent.pem")},
  };
  for (const auto& c : cases) {
    Status s = LoadHostIdentity(ctx_.get(), c.cert, c.key);
    EXPECT_EQ(s.code, c.code) << c.detail;
    EXPECT_EQ(s.detail, c.detail);
  }
  EXPECT_EQ(LoadHostIdentity(nullptr, P("chain.pem"), files_.serverKeyPem).code,
            ErrorCode::internal);
  // With both paths empty there is nothing to load, so even a null context succeeds. One path
  // without the other is invalid_arg, and with both given a null context is an internal error
  // again.
  EXPECT_TRUE(LoadRendezvousClientIdentity(nullptr, "", "").IsOk());
  Status half = LoadRendezvousClientIdentity(ctx_.get(), P("chain.pem"), "");
  EXPECT_EQ(half.code, ErrorCode::invalid_arg);
  EXPECT_EQ(half.detail, "rendezvous client certificate needs both a certificate and a key path");
  EXPECT_EQ(LoadRendezvousClientIdentity(nullptr, P("chain.pem"), files_.serverKeyPem).code,
            ErrorCode::internal);
  EXPECT_TRUE(LoadRendezvousClientIdentity(ctx_.get(), P("chain.pem"), files_.serverKeyPem).IsOk());
}

} // namespace
} // namespace Quorvane::Transport::Tls
