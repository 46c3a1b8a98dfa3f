/*
 * Parses and checks minisign public keys and signatures with libsodium. Both the key and the
 * signature arrive as Base64 of a whole minisign file; each is decoded with the strict decoder
 * here, checked to be UTF-8, split into lines, and its Base64 payload lines are decoded into
 * fixed-size fields. verify then checks the key id, the Ed25519 signature over the data (or over
 * its BLAKE2b hash for prehashed signatures), and the global signature over the signature bytes
 * plus trusted comment. verify_minisign chains these steps for callers holding the Base64 texts.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/utf8.h"

namespace murvane_desktop::updater {
namespace {

// Standard Base64 alphabet; encode_base64 indexes it with 6-bit values and symbol_value inverts
// it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Gives the 6-bit value of a symbol, or -1 for anything else, including '=' and the URL-safe
// symbols - and _.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The offending character is reported as its unsigned byte value, with a 0-based offset into the
// input.
std::unexpected<Error> bad_symbol(char c, std::size_t offset, bool last) {
  return fail(std::string(last ? "Invalid last symbol " : "Invalid symbol ") +
              std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(offset) + ".");
}

void ensure_sodium() {
  // sodium_init runs once per process even when several threads call first at the same time; a
  // failure ends the program through fatal.
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) fatal("libsodium could not be initialised");
  });
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Splits text into lines at line feeds; a carriage return before the feed is not part of a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // A trailing line feed gives no empty last line: "a\r\nb\n" gives a and b, while "a\n\nb" keeps
  // the empty middle line; empty text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Decodes an inner Base64 line that must give exactly `size` bytes.
template <std::size_t N>
bool decode_exact(std::string_view line, std::array<std::uint8_t, N>& out, std::size_t offset = 0) {
  // The decoded length must be exactly N + offset and the first offset bytes are skipped, so a
  // short or long line fails rather than being truncated or padded.
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != N + offset) return false;
  std::copy(bytes->begin() + static_cast<std::ptrdiff_t>(offset), bytes->end(), out.begin());
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Everything from the first '=' on must be padding, so an '=' inside the data is rejected as a
  // bad symbol.
  std::size_t padding_at = text.find('=');
  const std::size_t data_len = padding_at == std::string_view::npos ? text.size() : padding_at;
  for (std::size_t i = 0; i < data_len; ++i) {
    if (symbol_value(text[i]) < 0) return bad_symbol(text[i], i, false);
  }
  for (std::size_t i = data_len; i < text.size(); ++i) {
    if (text[i] != '=') return bad_symbol(text[i], i, false);
  }
  const std::size_t pad = text.size() - data_len;
  // One symbol left over carries only 6 bits, less than a byte, so such lengths cannot be valid.
  if (data_len % 4 == 1) return fail("Invalid input length.");
  // Padding is required and must fill the last group to four symbols: a final group of 2 data
  // symbols needs "==", 3 needs "=", 4 needs none, so unpadded text is rejected.
  if (pad != (4 - data_len % 4) % 4) return fail("Invalid padding");
  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Only the low bits of acc are read, so older bits shifting out of the 32-bit value do no
    // harm; every 4 symbols give 24 bits, that is 3 bytes.
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFFu));
    }
  }
  // The bits left over after the last whole byte must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1u)) != 0) return bad_symbol(text[data_len - 1], data_len - 1, true);
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each whole 3-byte group gives 4 symbols; a tail of 1 byte gives 2 symbols plus "==" and a tail
  // of 2 bytes gives 3 plus "=", so 4 bytes make 8 symbols.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<MinisignPublicKey> parse_public_key(std::string_view encoded) {
  auto file = decode_base64(encoded);
  if (!file) return std::unexpected(file.error());
  if (!valid_utf8(*file)) {
    return fail("The updater public key is not UTF-8 text; it must be the Base64 form of a minisign public-key file");
  }
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  // The first line of the file, the untrusted comment, is not examined; the key is on the second
  // line.
  auto lines = split_lines(text);
  if (lines.size() < 2) return fail(std::string(kInvalidEncoding));
  // 42 bytes: 2 algorithm bytes, an 8-byte key id and the 32-byte Ed25519 key.
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(lines[1], raw)) return fail(std::string(kInvalidEncoding));
  MinisignPublicKey key;
  std::copy_n(raw.begin(), 2, key.algorithm.begin());
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  // Both Ed and ED are accepted; verify decides the scheme from the signature and does not look at
  // the key's algorithm.
  if (key.algorithm[0] != 'E' || (key.algorithm[1] != 'd' && key.algorithm[1] != 'D')) {
    return fail(std::string(kUnsupportedAlgorithm));
  }
  return key;
}

Result<MinisignSignature> parse_signature(std::string_view encoded) {
  auto file = decode_base64(encoded);
  if (!file) return std::unexpected(file.error());
  if (!valid_utf8(*file)) {
    return fail("The signature `" + std::string(encoded) +
                "` could not be decoded as UTF-8 text; it must be the contents of the signature file (.sig) "
                "that the packaging tool made for the update package");
  }
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = split_lines(text);
  // The file needs the untrusted comment, the signature line, the trusted comment and the global
  // signature line, in that order.
  if (lines.size() < 4) return fail(std::string(kInvalidEncoding));
  MinisignSignature sig;
  // 74 bytes: 2 algorithm bytes, an 8-byte key id and a 64-byte signature.
  std::array<std::uint8_t, 74> raw{};
  if (!decode_exact(lines[1], raw)) return fail(std::string(kInvalidEncoding));
  std::copy_n(raw.begin(), 2, sig.algorithm.begin());
  std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
  const std::string_view comment = lines[2];
  if (comment.size() < kTrustedPrefix.size() || !comment.starts_with(kTrustedPrefix)) {
    return fail(std::string(kInvalidEncoding));
  }
  // The trusted comment is stored without its prefix, which is also how the global signature check
  // in verify uses it.
  sig.trusted_comment = std::string(comment.substr(kTrustedPrefix.size()));
  if (!decode_exact(lines[3], sig.global_signature)) return fail(std::string(kInvalidEncoding));
  return sig;
}

Status verify(std::span<const std::uint8_t> data, const MinisignSignature& signature, const MinisignPublicKey& key) {
  ensure_sodium();
  // ED signs a BLAKE2b hash of the data and Ed signs the data itself; the signature's algorithm
  // bytes decide which.
  const bool prehashed = signature.algorithm[0] == 'E' && signature.algorithm[1] == 'D';
  const bool legacy = signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd';
  if (!prehashed && !legacy) return fail(std::string(kUnsupportedAlgorithm));
  // A different key id means the signature belongs to another key; this is reported before any
  // cryptographic check.
  if (signature.key_id != key.key_id) return fail(std::string(kKeyMismatch));

  int rc;
  if (prehashed) {
    // The hash uses the largest generichash output and no key, and that digest is what the Ed25519
    // signature is checked against.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    // Fed in pieces: the length argument is a 64-bit count, but large single calls gain nothing.
    constexpr std::size_t kPiece = std::size_t{1} << 24;
    // Pieces of 16 MiB; empty data makes no update call and hashes as the empty input.
    for (std::size_t off = 0; off < data.size(); off += kPiece) {
      crypto_generichash_update(&state, data.data() + off, std::min(kPiece, data.size() - off));
    }
    crypto_generichash_final(&state, digest.data(), digest.size());
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return fail(std::string(kVerificationFailed));

  // The global signature covers the 64 signature bytes followed by the trusted comment text, so an
  // altered comment fails even when the data signature holds.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail(std::string(kVerificationFailed));
  }
  return {};
}

Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                       std::string_view public_key_base64) {
  // The key is parsed first, so a bad key is reported even when the signature is malformed too.
  auto key = parse_public_key(public_key_base64);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(signature_base64);
  if (!sig) return std::unexpected(sig.error());
  return verify(data, *sig, *key);
}

}  // namespace murvane_desktop::updater
