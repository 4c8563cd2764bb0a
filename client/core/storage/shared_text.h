#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// A stored value's JSON text, held once and shared without a copy. A large text is held zlib-compressed
// and decompressed on the thread that asks for it, so that the thread which cannot spare the time (the
// event loop) hands it on instead. Immutable: copies are cheap and share the one text. Thread-safe.
class SharedText {
public:
    // Texts of at least this many bytes are held compressed by compact() and compacted(). Below it the
    // memory saved is small next to the cost of a decompression at each read, and the values read often
    // (settings, lists of a few dozen maps) stay as they are; the node list of a subscription (several
    // hundred bytes a node) passes it at one or two hundred nodes, where its text starts to count.
    static constexpr std::size_t kCompressedFrom = 64 * 1024;

    // A text's SHA-256, which tells equal texts from unequal ones without reading either.
    using Digest = std::array<unsigned char, 32>;
    static Digest digestOf(std::string_view text) noexcept;

    // No text.
    SharedText() = default;
    // `text` held as it is; null for no text.
    explicit SharedText(std::shared_ptr<const std::string> text)
        : m_plain(std::move(text))
    { }
    // `text` held as it is with its digest beside it, taken here when it is large (`kCompressedFrom`): that
    // reads the whole text, for a thread that may wait, and lets sameText() and compacted() skip a reading.
    static SharedText withDigest(std::shared_ptr<const std::string> text) noexcept;
    // A copy of `text`, compressed when it is large: that takes a while, for a thread that may wait. Throws
    // std::bad_alloc.
    static SharedText compact(std::string_view text);
    // This text compressed when it is large and held as it is; otherwise (or when memory runs out) the same.
    // Takes a while likewise.
    SharedText compacted() const noexcept;
    // The same for a large list whose slices begin at `cuts` (after the first): each slice compressed on its own,
    // or, when `previous` holds it compressed already, shared with it, so that a list of which one slice changed
    // costs the compression of that slice. `digests`, when given, are the slices' digests in order, as the list's
    // maker took them: then no slice is read to tell it from `previous`'s.
    SharedText compactedAlong(const std::vector<std::size_t> &cuts, const SharedText &previous,
        const std::vector<Digest> *digests = nullptr) const noexcept;

    explicit operator bool() const { return m_plain || m_packed; }
    // The text, or null for none. A compressed text is decompressed here, on the calling thread, unless a
    // caller still holds the text an earlier call gave: then it is that one. Its memory goes back once
    // nobody holds it. Throws std::bad_alloc.
    std::shared_ptr<const std::string> text() const;
    // The text's length in bytes (0 for none).
    std::size_t size() const;
    // Whether both share the very same held text (copies of one SharedText).
    bool isSame(const SharedText &other) const { return m_plain == other.m_plain && m_packed == other.m_packed; }
    // Whether both hold equal texts. Compares the digests when both have one (a compressed text always has),
    // else as it decompresses, without holding the whole text; decompresses nothing when the lengths differ
    // or both are held alike. Never fails: texts it cannot compare (memory ran out) count as different, which
    // costs a reader a needless reading at worst.
    bool sameText(const SharedText &other) const;
    // The text's digest when it is held (a compressed text, or one made withDigest()); none otherwise.
    std::optional<Digest> digest() const;
    // Whether this holds `text` itself, as it is.
    bool isPlain(const std::shared_ptr<const std::string> &text) const { return text && m_plain == text; }
    // Whether the text is held compressed.
    bool isCompressed() const { return static_cast<bool>(m_packed); }
    // The bytes held for the text (compressed or not), not counting a decompressed text somebody holds.
    // A diagnostic, for memory figures and tests.
    std::size_t heldBytes() const;

private:
    struct Packed;
    struct Part;

    explicit SharedText(std::shared_ptr<const Packed> packed)
        : m_packed(std::move(packed))
    { }

    // The compressed form of `text` with its digest (`known`, or taken here), or null when it is below
    // kCompressedFrom, when compressing does not make it smaller, or when memory ran out.
    static std::shared_ptr<const Packed> pack(std::string_view text, const Digest *known = nullptr) noexcept;
    static std::shared_ptr<const Part> packPart(std::string_view text, const Digest &digest) noexcept;
    // The text without a decompression: a plain one, or one a caller still holds. Null otherwise.
    std::shared_ptr<const std::string> heldText() const;

    std::shared_ptr<const std::string> m_plain;
    std::shared_ptr<const Digest> m_plainDigest; // of m_plain, when it was taken
    std::shared_ptr<const Packed> m_packed;
};

} // namespace vesk
