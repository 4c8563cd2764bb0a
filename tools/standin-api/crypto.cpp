/*
 * Wraps OpenSSL for the signed and encrypted transport: hashing, keyed hashing, base64url text,
 * random bytes, AES-GCM sealing and comparison. Binary values travel as std::string with an
 * explicit length, so zero bytes inside them survive. The functions share no state and can be
 * called in any order; the output of one is meant to feed another, as when a raw HMAC becomes the
 * key of the next HMAC or of a seal. Bad base64url text is reported by a false return, while a
 * failing random source or cipher throws std::runtime_error.
 */
#include "tools/standin-api/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

namespace standin {

namespace {

const char kHex[] = "0123456789abcdef";

// Writes the high half of each byte first, so the byte 0xa7 becomes "a7" and the result is twice
// as long as the input.
std::string toHex(const unsigned char *data, size_t size)
{
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 0x0f]);
    }
    return out;
}

} // namespace

std::string sha256Hex(const std::string &data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    return toHex(digest, sizeof digest);
}

std::string hmacSha256(const std::string &key, const std::string &data)
{
    // The buffer has room for the largest digest OpenSSL knows; HMAC reports the real size through
    // `length`, which is 32 for SHA-256.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
        data.size(), out, &length);
    return std::string(reinterpret_cast<const char *>(out), length);
}

std::string base64UrlEncode(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around to a huge number for inputs
    // shorter than two bytes. Each full group of 24 bits is cut into four 6-bit indexes: 4d 61 6e
    // gives 19, 22, 5, 46, which is "TWFu".
    while (i + 2 < bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
        i += 3;
    }
    // Zero, one or two bytes are left. Their bits are filled up with zeros on the right, and only
    // the characters that carry data are written: the single byte 4d becomes "TQ".
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
    }
    return out;
}

bool base64UrlDecode(const std::string &text, std::string &out)
{
    std::string body = text;
    while (!body.empty() && body.back() == '=') {
        body.pop_back();
    }
    // Four characters carry three bytes, so a remainder of one character would hold just 6 bits,
    // too few for a byte. This return leaves `out` untouched, whereas a bad character further down
    // leaves it partly filled, so callers must not use it after false.
    if (body.size() % 4 == 1) {
        return false;
    }
    out.clear();
    unsigned buffer = 0;
    int bits = 0;
    for (char c : body) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '-') {
            v = 62;
        } else if (c == '_') {
            v = 63;
        } else {
            return false;
        }
        // Old bits run off the top of the unsigned buffer, which does no harm because at most the
        // low 12 are still wanted. After "TQ" there are 12 bits: the upper 8 give 4d and the last
        // 4 are dropped.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return true;
}

std::string randomBytes(size_t count)
{
    std::string out(count, '\0');
    // RAND_bytes reports success with exactly 1; other results must not pass, or the zero-filled
    // string would go out as random data.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("random source failed");
    }
    return out;
}

std::string randomHex(size_t bytes)
{
    const std::string raw = randomBytes(bytes);
    return toHex(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
}

// `key` must hold 32 bytes, since OpenSSL reads that many through the bare pointer. The same `iv`
// must not be used twice with one key, as GCM loses its protection then.
std::string aes256GcmSeal(const std::string &key, const std::string &iv, const std::string &aad, const std::string &plain)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    const auto *n = reinterpret_cast<const unsigned char *>(iv.data());
    int length = 0;
    std::string out(plain.size() + 16, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    // The order matters: the cipher is chosen first, then the IV length, and the key and IV come
    // last because the IV is read with the length set before. The update with a null output feeds
    // `aad`, which is authenticated but not encrypted, and has to precede the plain text.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, n) != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(aad.data()),
               static_cast<int>(aad.size()))
            != 1
        || EVP_EncryptUpdate(ctx.get(), o, &length, reinterpret_cast<const unsigned char *>(plain.data()),
               static_cast<int>(plain.size()))
            != 1) {
        throw std::runtime_error("encryption failed");
    }
    int tail = 0;
    // The tag exists only after the final step. GCM adds no padding, so the cipher text is as long
    // as `plain` and the tag starts right behind it: 10 bytes of text give 26 bytes in all.
    if (EVP_EncryptFinal_ex(ctx.get(), o + length, &tail) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1) {
        throw std::runtime_error("encryption failed");
    }
    return out;
}

bool constantTimeEqual(const std::string &a, const std::string &b)
{
    // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both buffers.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace standin
