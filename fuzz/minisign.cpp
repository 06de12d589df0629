// minisign signatures and public keys from any bytes: parsing and verifying never crash, a
// key is read the same from its file and from the Base64 build setting, and a signature
// verifies only for the key it names.
#include <sodium.h>

#include <string>

#include "fuzz.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  if (auto sig = zelvo::parse_minisign_signature(text)) {
    zelvo::MinisignKey other;  // an all-zero key: nothing signed it
    other.id = sig->key_id;
    FUZZ_CHECK(!zelvo::verify_minisign(other, *sig, text).has_value());
    other.id[0] ^= 1;
    FUZZ_CHECK(!zelvo::verify_minisign(other, *sig, text).has_value());
  }
  auto from_file = zelvo::parse_minisign_key_file(text);
  std::string setting(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(setting.data(), setting.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  setting.resize(setting.size() - 1);  // the terminating zero
  auto from_setting = zelvo::parse_minisign_key_setting(setting);
  FUZZ_CHECK(from_file.has_value() == from_setting.has_value());
  if (from_file) FUZZ_CHECK(from_file->key == from_setting->key && from_file->id == from_setting->id);
  (void)zelvo::parse_minisign_key_setting(text);
  return 0;
}
