/*
 * Checks verify_minisign, parse_signature and the Base64 helpers with minisign signatures from two
 * sources: the test-support helpers that make real keys and signatures, and signatures put
 * together field by field with libsodium so single parts can be changed. Signatures and public
 * keys travel as Base64 of the whole text file, which itself holds Base64 lines. Failures are
 * compared with the named messages kVerificationFailed, kKeyMismatch, kUnsupportedAlgorithm and
 * kInvalidEncoding, or with the Base64 decoder's own text.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "support.h"

namespace murvane_desktop::updater {
namespace {

using murvane_test::bytes_of;

std::string b64(const std::vector<std::uint8_t>& bytes) { return encode_base64(bytes); }
std::string b64_text(std::string_view text) { return encode_base64(bytes_of(text)); }

// A signature file put together by hand from its parts, in Base64 as the manifest carries it.
struct SigParts {
  std::string algorithm = "ED";
  std::vector<std::uint8_t> key_id;
  std::vector<std::uint8_t> signature;
  std::string trusted_comment = "timestamp:1700000000\tfile:pkg.bin\thashed";
  std::vector<std::uint8_t> global;
  std::string comment_prefix = "trusted comment: ";

  // Two algorithm bytes, an 8-byte key id and a 64-byte signature make the 74 bytes of the second
  // line.
  std::string line2() const {
    std::vector<std::uint8_t> raw(algorithm.begin(), algorithm.end());
    raw.insert(raw.end(), key_id.begin(), key_id.end());
    raw.insert(raw.end(), signature.begin(), signature.end());
    return b64(raw);
  }
  // The file has four lines: untrusted comment, signature, trusted comment with its prefix, and
  // global signature.
  std::string file() const {
    return "untrusted comment: signature from a test key\n" + line2() + "\n" + comment_prefix + trusted_comment +
           "\n" + b64(global) + "\n";
  }
  std::string encoded() const { return b64_text(file()); }
};

// A key pair made with libsodium, written in the minisign formats.
struct SodiumKey {
  // The key id is 8 random bytes, so each SodiumKey made gets a different one.
  std::vector<std::uint8_t> key_id = std::vector<std::uint8_t>(8);
  std::vector<std::uint8_t> pk = std::vector<std::uint8_t>(crypto_sign_PUBLICKEYBYTES);
  std::vector<std::uint8_t> sk = std::vector<std::uint8_t>(crypto_sign_SECRETKEYBYTES);

  SodiumKey() {
    // libsodium cannot be used before sodium_init succeeds, and no test here can go on without it.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(key_id.data(), key_id.size());
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string pubkey_base64() const {
    // `Ed`, the key id and the 32-byte public key make 42 bytes.
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), key_id.begin(), key_id.end());
    raw.insert(raw.end(), pk.begin(), pk.end());
    return b64_text("untrusted comment: minisign public key 0011223344556677\n" + b64(raw) + "\n");
  }
  std::vector<std::uint8_t> sign_raw(const std::vector<std::uint8_t>& message) const {
    std::vector<std::uint8_t> sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    return sig;
  }
  SigParts sign(const std::vector<std::uint8_t>& data, bool prehashed = true) const {
    SigParts parts;
    parts.algorithm = prehashed ? "ED" : "Ed";
    parts.key_id = key_id;
    // The `ED` form signs the 64-byte BLAKE2b digest of the data; the legacy `Ed` form signs the
    // data itself.
    if (prehashed) {
      std::vector<std::uint8_t> digest(crypto_generichash_BYTES_MAX);
      crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
      parts.signature = sign_raw(digest);
    } else {
      parts.signature = sign_raw(data);
    }
    // The global signature covers the signature bytes followed by the trusted comment, so changing
    // either one breaks it.
    std::vector<std::uint8_t> global(parts.signature);
    global.insert(global.end(), parts.trusted_comment.begin(), parts.trusted_comment.end());
    parts.global = sign_raw(global);
    return parts;
  }
};

class UpdaterMinisignTool : public ::testing::Test {
 protected:
  murvane_test::TempDir dir;
  std::vector<std::uint8_t> data = bytes_of(std::string(100000, 'x') + "the package");
  // dir is declared before file, so it exists when file takes its path.
  std::filesystem::path file = dir.path() / "package.bin";
  // The file must exist before the tool helpers can sign it.
  void SetUp() override { murvane_test::write_bytes(file, data); }
};

TEST_F(UpdaterMinisignTool, AcceptsPrehashedAndLegacySignaturesOfTheRealTool) {
  auto key = murvane_test::make_minisign_key(dir.path(), "maker");
  for (bool legacy : {false, true}) {
    const std::string sig = murvane_test::minisign_sign(key, file, legacy, "murvane 0.3.0 package");
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // The second algorithm byte tells the two forms apart: `d` for legacy, `D` for prehashed.
    EXPECT_EQ(parsed->algorithm[1], legacy ? 'd' : 'D');
    EXPECT_EQ(parsed->trusted_comment, "murvane 0.3.0 package");
    auto ok = verify_minisign(data, sig, key.pubkey_base64);
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error().message;

    auto changed = data;
    // Flipping a single bit in the signed data must be enough for verification to fail.
    changed[5000] ^= 0x01;
    auto bad = verify_minisign(changed, sig, key.pubkey_base64);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, kVerificationFailed);
  }
}

TEST_F(UpdaterMinisignTool, RefusesASignatureOfAnotherKeyByItsKeyId) {
  auto maker = murvane_test::make_minisign_key(dir.path(), "maker");
  auto other = murvane_test::make_minisign_key(dir.path(), "other");
  const std::string sig = murvane_test::minisign_sign(other, file);
  auto bad = verify_minisign(data, sig, maker.pubkey_base64);
  ASSERT_FALSE(bad);
  // Another key's signature is named a key mismatch, not just a failed check.
  EXPECT_EQ(bad.error().message, kKeyMismatch);
}

TEST_F(UpdaterMinisignTool, RefusesATrustedCommentChangedAfterSigning) {
  auto key = murvane_test::make_minisign_key(dir.path(), "maker");
  const std::string sig = murvane_test::minisign_sign(key, file, false, "version 0.3.0");
  auto text = decode_base64(sig);
  ASSERT_TRUE(text);
  std::string file_text(text->begin(), text->end());
  const auto at = file_text.find("version 0.3.0");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of `version 0.3.0`, and the replacement has the same length, so only the
  // global signature can catch it.
  file_text.replace(at, 13, "version 9.9.9");
  auto bad = verify_minisign(data, b64_text(file_text), key.pubkey_base64);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, kVerificationFailed);
}

TEST(UpdaterMinisign, VerifiesSignaturesPutTogetherWithLibsodium) {
  SodiumKey key;
  const auto data = bytes_of("package bytes");
  EXPECT_TRUE(verify_minisign(data, key.sign(data, true).encoded(), key.pubkey_base64()));
  EXPECT_TRUE(verify_minisign(data, key.sign(data, false).encoded(), key.pubkey_base64()));
  // Lines ended by CR LF read the same.
  std::string crlf = key.sign(data).file();
  // Steps by 2 to pass the inserted CR and the LF just found.
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  EXPECT_TRUE(verify_minisign(data, b64_text(crlf), key.pubkey_base64()));
}

TEST(UpdaterMinisign, RefusesTamperedSignatures) {
  SodiumKey key;
  SodiumKey other;
  const auto data = bytes_of("package bytes");
  const SigParts good = key.sign(data);

  struct Case {
    const char* what;
    std::string signature;
    std::string_view expected;
  };
  std::vector<Case> cases;
  {
    auto changed = data;
    changed[0] ^= 0x20;
    cases.push_back({"data signed was different", key.sign(changed).encoded(), kVerificationFailed});
  }
  {
    SigParts p = good;
    p.trusted_comment += "x";
    cases.push_back({"trusted comment changed", p.encoded(), kVerificationFailed});
  }
  {
    SigParts p = good;
    p.global[10] ^= 0x01;
    cases.push_back({"bad global signature", p.encoded(), kVerificationFailed});
  }
  {
    SigParts p = other.sign(data);
    // With the key id made to match, only the signature itself can tell the secret keys apart.
    p.key_id = key.key_id;  // same key id, other secret key
    cases.push_back({"signed by another secret key", p.encoded(), kVerificationFailed});
  }
  {
    SigParts p = other.sign(data);
    p.signature.assign(64, 0);  // garbage that would not even verify: the key id is checked first
    cases.push_back({"another key id", p.encoded(), kKeyMismatch});
  }
  {
    SigParts p = good;
    p.algorithm = "Ex";
    cases.push_back({"unknown algorithm", p.encoded(), kUnsupportedAlgorithm});
  }
  {
    SigParts p = good;
    p.signature.pop_back();
    // One byte short of 74 must fail as an encoding error before any verification.
    cases.push_back({"signature line of 73 bytes", p.encoded(), kInvalidEncoding});
  }
  {
    SigParts p = good;
    p.global.push_back(0);
    cases.push_back({"global signature of 65 bytes", p.encoded(), kInvalidEncoding});
  }
  {
    SigParts p = good;
    p.comment_prefix = "trusted comment ";
    cases.push_back({"trusted comment without its prefix", p.encoded(), kInvalidEncoding});
  }
  {
    std::string f = good.file();
    // rfind from size - 2 skips the final newline and finds the end of the trusted comment line,
    // so three lines remain.
    f = f.substr(0, f.rfind('\n', f.size() - 2) + 1);  // drop the global signature line
    cases.push_back({"missing line", b64_text(f), kInvalidEncoding});
  }
  {
    std::string f = good.file();
    // Five bytes past the first newline falls inside the second line's Base64, where `*` is not a
    // valid symbol.
    const auto at = f.find('\n') + 5;
    f[at] = '*';
    cases.push_back({"broken inner Base64", b64_text(f), kInvalidEncoding});
  }

  for (const auto& c : cases) {
    auto result = verify_minisign(data, c.signature, key.pubkey_base64());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message, c.expected) << c.what;
  }
}

TEST(UpdaterMinisign, ReportsTheDecodersMessageForBrokenOuterBase64) {
  SodiumKey key;
  const auto data = bytes_of("x");
  const std::string good = key.sign(data).encoded();
  struct Case {
    std::string text;
    std::string message;
  };
  // Errors in the outer Base64 pass the decoder's message through unchanged: bad padding, a bad
  // symbol, a bad length and bad bits in the last symbol.
  const Case cases[] = {
      {good.substr(0, good.size() - 1), "Invalid padding"},
      {"QUJD=", "Invalid padding"},
      {"QUJDRA=", "Invalid padding"},
      {"QU*D", "Invalid symbol 42, offset 2."},
      {"QUJDR", "Invalid input length."},
      {"QR==", "Invalid last symbol 82, offset 1."},
  };
  for (const auto& c : cases) {
    auto result = verify_minisign(data, c.text, key.pubkey_base64());
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
  // A public key with broken outer Base64 reports the decoder's message the same way.
  auto bad_key = verify_minisign(data, good, "not base64!");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message, "Invalid symbol 32, offset 3.");
}

TEST(UpdaterMinisign, NamesASignatureThatIsNotText) {
  SodiumKey key;
  // These bytes are not valid UTF-8; the error must name the signature file and quote the Base64
  // as given.
  const std::string sig = b64(std::vector<std::uint8_t>{0xFF, 0xFE, 0x00, 0x41});
  auto result = verify_minisign(bytes_of("x"), sig, key.pubkey_base64());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find(sig), std::string::npos) << result.error().message;
  EXPECT_NE(result.error().message.find("signature file"), std::string::npos) << result.error().message;
}

TEST(UpdaterMinisign, RefusesBrokenPublicKeys) {
  SodiumKey key;
  const auto data = bytes_of("x");
  const std::string sig = key.sign(data).encoded();
  std::vector<std::uint8_t> short_key = {'E', 'd'};
  // 41 bytes, one short of the 42 a public key needs.
  short_key.resize(41);
  const std::string cases[] = {
      b64_text("untrusted comment: only one line\n"),
      b64_text("untrusted comment: short\n" + b64(short_key) + "\n"),
      b64_text("untrusted comment: bad\n!!!!\n"),
  };
  for (const auto& pubkey : cases) {
    auto result = verify_minisign(data, sig, pubkey);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kInvalidEncoding);
  }
}

TEST(UpdaterMinisign, Base64RoundTrips) {
  // Lengths 0 to 19 cover every remainder mod 3, so endings with no, one and two `=` are all
  // checked.
  for (std::size_t n = 0; n < 20; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto back = decode_base64(encode_base64(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(encode_base64(bytes_of("foobar")), "Zm9vYmFy");
  // Two leftover bytes are padded with one `=`.
  EXPECT_EQ(encode_base64(bytes_of("fo")), "Zm8=");
}

}  // namespace
}  // namespace murvane_desktop::updater
