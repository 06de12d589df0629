// minisign public keys and signatures, and their verification (Ed25519, BLAKE2b).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file; "Ed": the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // covers signature + trusted comment
};

// The two-line public-key file ("untrusted comment: ..." and the key line).
Result<MinisignKey> parse_minisign_key_file(std::string_view text);
// The build setting: Base64 of that file.
Result<MinisignKey> parse_minisign_key_setting(std::string_view base64);
// The four-line .minisig file.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the signature of `message` and of its trusted comment against `key`.
Result<> verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view message);

}  // namespace zelvo
