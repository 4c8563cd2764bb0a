#pragma once

#include <string>

// The service side's own primitives (plain C++ over OpenSSL): byte strings are std::string.
namespace standin {

std::string sha256Hex(const std::string &data);
std::string hmacSha256(const std::string &key, const std::string &data);
std::string base64UrlEncode(const std::string &bytes); // no "=" padding
// Accepts padded and unpadded input; false when the text is not base64url.
bool base64UrlDecode(const std::string &text, std::string &out);
std::string randomBytes(size_t count);
std::string randomHex(size_t bytes);
// AES-256-GCM: returns cipher text followed by the 16-byte tag.
std::string aes256GcmSeal(const std::string &key, const std::string &iv, const std::string &aad, const std::string &plain);
// Compares in time independent of where the texts differ.
bool constantTimeEqual(const std::string &a, const std::string &b);

} // namespace standin
