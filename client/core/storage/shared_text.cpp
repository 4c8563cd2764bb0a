#include "client/core/storage/shared_text.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <map>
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

// One stretch of a text as one zlib stream.
struct SharedText::Part {
    std::string bytes;
    std::size_t size = 0; // the stretch's length
    Digest digest {}; // the stretch's
};

struct SharedText::Packed {
    // The text's stretches one after the other: one for a text compressed whole, a large list's slices otherwise,
    // each compressed on its own so that a text that shares slices with another shares their compressed bytes.
    std::vector<std::shared_ptr<const Part>> parts;
    std::size_t size = 0; // the text's length
    Digest digest {}; // the text's
    mutable std::mutex mutex;
    // The text as a caller last got it, while anybody holds it.
    mutable std::weak_ptr<const std::string> unpacked;

    // Whether it decompresses to `text`, stopping at the first slice that differs. False when it cannot be
    // decompressed (memory ran out).
    bool holds(std::string_view text) const noexcept;
};

namespace {

// Whether `bytes` (one zlib stream) decompresses to `text`, a slice at a time.
bool streamHolds(const std::string &bytes, std::string_view text) noexcept
{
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

} // namespace

bool SharedText::Packed::holds(std::string_view text) const noexcept
{
    if (text.size() != size) {
        return false;
    }
    std::size_t offset = 0;
    for (const auto &part : parts) {
        if (!streamHolds(part->bytes, text.substr(offset, part->size))) {
            return false;
        }
        offset += part->size;
    }
    return offset == text.size();
}

std::shared_ptr<const SharedText::Part> SharedText::packPart(std::string_view text, const Digest &digest) noexcept
{
    try {
        uLongf length = compressBound(static_cast<uLong>(text.size()));
        // Uninitialised: the bound is about the text's size again, and compress2 writes what it uses.
        const auto buffer = std::make_unique_for_overwrite<Bytef[]>(length);
        const int code
            = compress2(buffer.get(), &length, bytesOf(text.data()), static_cast<uLong>(text.size()), kLevel);
        if (code != Z_OK) {
            return nullptr;
        }
        auto part = std::make_shared<Part>();
        part->bytes.assign(reinterpret_cast<const char *>(buffer.get()), length);
        part->size = text.size();
        part->digest = digest;
        return part;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

SharedText SharedText::compactedAlong(
    const std::vector<std::size_t> &cuts, const SharedText &previous, const std::vector<Digest> *digests) const noexcept
{
    if (!m_plain || m_plain->size() < kCompressedFrom || cuts.empty()) {
        return compacted();
    }
    try {
        std::map<Digest, std::shared_ptr<const Part>> reusable;
        if (previous.m_packed) {
            for (const auto &part : previous.m_packed->parts) {
                reusable.emplace(part->digest, part);
            }
        }
        const std::string_view text = *m_plain;
        auto packed = std::make_shared<Packed>();
        std::size_t bytes = 0;
        std::size_t start = 0;
        std::size_t index = 0; // of the slice
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const std::size_t end = i < cuts.size() ? cuts[i] : text.size();
            if (end <= start || end > text.size()) {
                continue;
            }
            const std::string_view slice = text.substr(start, end - start);
            const Digest digest = digests && index < digests->size() ? (*digests)[index] : digestOf(slice);
            ++index;
            std::shared_ptr<const Part> part;
            if (const auto found = reusable.find(digest);
                found != reusable.end() && found->second->size == slice.size()) {
                part = found->second;
            } else {
                part = packPart(slice, digest);
            }
            if (!part) {
                return *this; // memory ran out: held as it is
            }
            bytes += part->bytes.size();
            packed->parts.push_back(std::move(part));
            start = end;
        }
        if (start != text.size() || bytes >= text.size() || (digests && index != digests->size())) {
            return *this;
        }
        packed->size = text.size();
        packed->digest = m_plainDigest ? *m_plainDigest : digestOf(text);
        return SharedText(std::shared_ptr<const Packed>(std::move(packed)));
    } catch (const std::bad_alloc &) {
        return *this;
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
        const Digest digest = known ? *known : digestOf(text);
        auto part = packPart(text, digest);
        if (!part || part->bytes.size() >= text.size()) {
            return nullptr;
        }
        auto packed = std::make_shared<Packed>();
        packed->parts.push_back(std::move(part));
        packed->size = text.size();
        packed->digest = digest;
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
    std::size_t offset = 0;
    for (const auto &part : m_packed->parts) {
        uLongf length = static_cast<uLongf>(part->size);
        const int code = uncompress(reinterpret_cast<Bytef *>(text->data() + offset), &length,
            bytesOf(part->bytes.data()), static_cast<uLong>(part->bytes.size()));
        if (code != Z_OK || length != part->size) {
            // N.B. it compressed the stream itself, so only a lack of memory fails it.
            throw std::bad_alloc();
        }
        offset += part->size;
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
        std::size_t bytes = 0;
        for (const auto &part : m_packed->parts) {
            bytes += part->bytes.size();
        }
        return bytes;
    }
    return m_plain ? m_plain->size() : 0;
}

} // namespace vesk
