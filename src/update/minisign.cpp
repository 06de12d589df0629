// minisign keys and signatures.
#include "update/minisign.hpp"

#include <optional>
#include <vector>

#include <sodium.h>

namespace zelvo {

namespace {

// sodium_init gives 0 the first time, 1 if the library was already set up and -1 on failure, hence
// the test for >= 0. The outcome is kept: a failed start is not tried again.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict Base64 (the standard alphabet with padding, nothing around it).
std::optional<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Room for three bytes per four characters, plus three for a remainder. A 56-character key line
  // gets 45 bytes and decodes to 42; resize then drops the surplus.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first character outside the alphabet and still
  // reports success. Comparing that pointer with the end of the text is what rejects trailing
  // spaces or line ends.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The file's lines without their line ends; one final line feed is allowed, no more.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\nb\n" gives two lines, "a\nb\n\n" three and empty text one empty line, so the callers'
  // exact line counts also reject extra blank lines.
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (;;) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// Reads N bytes without a length check: callers must have verified the decoded size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  for (std::size_t i = 0; i < N; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<MinisignKey> parse_minisign_key_file(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return failure("not a minisign public-key file");
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are the two-letter algorithm, an 8-byte key id and the 32-byte key.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return failure("the key line is not an Ed25519 key");
  MinisignKey key;
  copy_bytes(key.id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

// Two layers of Base64: the outer one wraps the whole file, whose second line is Base64 again.
Result<MinisignKey> parse_minisign_key_setting(std::string_view base64) {
  auto file = base64_decode(base64);
  if (!file) return failure("the key is not Base64");
  return parse_minisign_key_file(*file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return failure("not a minisign signature");
  auto raw = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!raw || raw->size() != 74) return failure("the signature line is malformed");
  MinisignSignature sig;
  if (raw->starts_with("ED"))
    sig.prehashed = true;
  else if (!raw->starts_with("Ed"))
    return failure("the signature is not an Ed25519 signature");
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // Kept without its prefix, because verify_minisign appends exactly this text to the signature
  // bytes it checks.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return failure("the trusted comment's signature is malformed");
  copy_bytes(sig.global_signature, *global);
  return sig;
}

Result<> verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view message) {
  if (!sodium_ready()) return failure("the signature library cannot start");
  // Comparing ids first gives a wrong key its own message; a matching id proves nothing until both
  // signatures below verify.
  if (sig.key_id != key.id) return failure("the package is signed with another key");
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const auto* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t signed_len = message.size();
  if (sig.prehashed) {
    crypto_generichash(digest.data(), digest.size(), signed_bytes, signed_len, nullptr, 0);
    // From here the signature is checked over the 64-byte digest instead of the message.
    signed_bytes = digest.data();
    signed_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes, signed_len, key.key.data()) != 0)
    return failure("the package's signature does not match");
  // The second signature covers the 64 raw signature bytes followed by the comment, which ties the
  // comment to this one signature.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return failure("the signature's trusted comment does not match");
  return {};
}

}  // namespace zelvo
