// minisign public keys and signatures, and verification of data against them (Ed25519).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace murvane_desktop::updater {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kKeyMismatch = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

// Strict standard-alphabet Base64 with padding. Errors carry the decoder's own message
// ("Invalid padding", "Invalid symbol 42, offset 3.", ...).
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

struct MinisignPublicKey {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed" (or "ED")
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed": over the data; "ED": over its BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// `encoded` is the Base64 form of a minisign public-key file (a comment line, then the key line).
[[nodiscard]] Result<MinisignPublicKey> parse_public_key(std::string_view encoded);

// `encoded` is the Base64 form of a minisign signature file (four lines).
[[nodiscard]] Result<MinisignSignature> parse_signature(std::string_view encoded);

// Checks the algorithm, then the key id, then the signature over the data (or its digest),
// then the global signature over signature || trusted comment.
[[nodiscard]] Status verify(std::span<const std::uint8_t> data, const MinisignSignature& signature,
                            const MinisignPublicKey& key);

// Both texts in their Base64 forms, as the settings and the manifest carry them.
[[nodiscard]] Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                                     std::string_view public_key_base64);

}  // namespace murvane_desktop::updater
