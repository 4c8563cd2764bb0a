#include "client/core/storage/shared_text.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <new>

namespace vesk {

namespace {

// The fastest level: a large text is compressed at every opening of its box and every write of it, and on
// node lists the default level takes twice as long to save a tenth of the compressed size.
constexpr int kLevel = Z_BEST_SPEED;

// Decompressed a slice at a time when compared, so a comparison never holds the whole text.
constexpr std::size_t kCompareSlice = 16 * 1024;

const Bytef *bytesOf(const char *text)
{
    return reinterpret_cast<const Bytef *>(text);
}

} // namespace

struct SharedText::Packed {
    std::string bytes; // the text as one zlib stream
    std::size_t size = 0; // the text's length
    Digest digest {}; // the text's
    mutable std::mutex mutex;
    // The text as a caller last got it, while anybody holds it.
    mutable std::weak_ptr<const std::string> unpacked;

    // Whether it decompresses to `text`, stopping at the first slice that differs. False when it cannot be
    // decompressed (memory ran out).
    bool holds(std::string_view text) const noexcept;
};

bool SharedText::Packed::holds(std::string_view text) const noexcept
{
    if (text.size() != size) {
        return false;
    }
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK) {
        return false;
    }
    const std::unique_ptr<z_stream, int (*)(z_stream *)> guard(&stream, inflateEnd);
    stream.next_in = const_cast<Bytef *>(bytesOf(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    Bytef slice[kCompareSlice];
    std::size_t offset = 0;
    for (;;) {
        stream.next_out = slice;
        stream.avail_out = static_cast<uInt>(kCompareSlice);
        const int code = inflate(&stream, Z_NO_FLUSH);
        if (code != Z_OK && code != Z_STREAM_END) {
            return false; // it compressed the stream itself, so only a lack of memory gets here
        }
        const std::size_t produced = kCompareSlice - stream.avail_out;
        if (produced > text.size() - offset || std::memcmp(slice, text.data() + offset, produced) != 0) {
            return false;
        }
        offset += produced;
        if (code == Z_STREAM_END) {
            return offset == text.size();
        }
    }
}

SharedText::Digest SharedText::digestOf(std::string_view text) noexcept
{
    Digest digest {};
    unsigned int length = 0;
    // N.B. SHA-256 cannot fail on memory that is there; OpenSSL runs it at a few GB a second on current processors.
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

SharedText SharedText::withDigest(std::shared_ptr<const std::string> text) noexcept
{
    SharedText result(std::move(text));
    if (result.m_plain && result.m_plain->size() >= kCompressedFrom) {
        try {
            result.m_plainDigest = std::make_shared<const Digest>(digestOf(*result.m_plain));
        } catch (const std::bad_alloc &) {
            // Compared by its text then.
        }
    }
    return result;
}

std::optional<SharedText::Digest> SharedText::digest() const
{
    if (m_packed) {
        return m_packed->digest;
    }
    if (m_plainDigest) {
        return *m_plainDigest;
    }
    return std::nullopt;
}

std::shared_ptr<const SharedText::Packed> SharedText::pack(std::string_view text, const Digest *known) noexcept
{
    if (text.size() < kCompressedFrom) {
        return nullptr;
    }
    try {
        uLongf length = compressBound(static_cast<uLong>(text.size()));
        // Uninitialised: the bound is about the text's size again, and compress2 writes what it uses.
        const auto buffer = std::make_unique_for_overwrite<Bytef[]>(length);
        const int code
            = compress2(buffer.get(), &length, bytesOf(text.data()), static_cast<uLong>(text.size()), kLevel);
        if (code != Z_OK || length >= text.size()) {
            return nullptr;
        }
        auto packed = std::make_shared<Packed>();
        packed->bytes.assign(reinterpret_cast<const char *>(buffer.get()), length);
        packed->size = text.size();
        packed->digest = known ? *known : digestOf(text);
        return packed;
    } catch (const std::bad_alloc &) {
        return nullptr; // held as it is, as it was before
    }
}

SharedText SharedText::compact(std::string_view text)
{
    if (auto packed = pack(text)) {
        return SharedText(std::move(packed));
    }
    return SharedText(std::make_shared<const std::string>(text));
}

SharedText SharedText::compacted() const noexcept
{
    if (m_plain) {
        if (auto packed = pack(*m_plain, m_plainDigest.get())) {
            return SharedText(std::move(packed));
        }
    }
    return *this;
}

std::shared_ptr<const std::string> SharedText::text() const
{
    if (!m_packed) {
        return m_plain;
    }
    // N.B. a second caller waits for the first one's decompression and takes its text, so the text is
    // never held twice.
    const std::lock_guard lock(m_packed->mutex);
    if (auto held = m_packed->unpacked.lock()) {
        return held;
    }
    auto text = std::make_shared<std::string>(m_packed->size, '\0');
    uLongf length = static_cast<uLongf>(text->size());
    const int code = uncompress(reinterpret_cast<Bytef *>(text->data()), &length, bytesOf(m_packed->bytes.data()),
        static_cast<uLong>(m_packed->bytes.size()));
    if (code != Z_OK || length != text->size()) {
        // N.B. it compressed the stream itself, so only a lack of memory fails it.
        throw std::bad_alloc();
    }
    std::shared_ptr<const std::string> result = std::move(text);
    m_packed->unpacked = result;
    return result;
}

std::shared_ptr<const std::string> SharedText::heldText() const
{
    if (!m_packed) {
        return m_plain;
    }
    const std::lock_guard lock(m_packed->mutex);
    return m_packed->unpacked.lock();
}

std::size_t SharedText::size() const
{
    if (m_packed) {
        return m_packed->size;
    }
    return m_plain ? m_plain->size() : 0;
}

bool SharedText::sameText(const SharedText &other) const
{
    if (isSame(other)) {
        return true;
    }
    if (!*this || !other) {
        return !*this && !other;
    }
    if (size() != other.size()) {
        return false;
    }
    // Equal lengths and equal SHA-256 digests: equal texts (nobody can make two texts that share a digest).
    if (const std::optional<Digest> mine = digest()) {
        if (const std::optional<Digest> theirs = other.digest()) {
            return *mine == *theirs;
        }
    }
    const std::shared_ptr<const std::string> mine = heldText();
    const std::shared_ptr<const std::string> theirs = other.heldText();
    if (mine && theirs) {
        return *mine == *theirs;
    }
    return mine ? other.m_packed->holds(*mine) : m_packed->holds(*theirs);
}

std::size_t SharedText::heldBytes() const
{
    if (m_packed) {
        return m_packed->bytes.size();
    }
    return m_plain ? m_plain->size() : 0;
}

} // namespace vesk
