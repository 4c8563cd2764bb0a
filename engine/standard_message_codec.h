#pragma once

#include "engine/channel_value.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk {

// The standard binary form of a channel value. Each value is a one-byte type tag and its payload, little-endian:
//   0 null, 1 true, 2 false, 3 int32, 4 int64, 6 double (8-aligned from the start of the message),
//   7 UTF-8 text, 8 bytes, 12 list, 13 map (text keys; key/value pairs in order).
// Lengths and counts use the short size form: one byte below 254, else 254 + uint16 or 255 + uint32.
// Integers go out as int32 when they fit, int64 otherwise; both read back as the 64-bit integer kind.
//
// Decoding never reads past the input: truncated data, an unknown tag, a length beyond the remaining bytes,
// a non-text or duplicate map key, nesting deeper than kMaxNestingDepth and trailing bytes all throw CodecError.
class StandardMessageCodec {
public:
    static constexpr int kMaxNestingDepth = 128;

    static ByteBuffer encode(const ChannelValue &value);
    static ChannelValue decode(std::span<const std::uint8_t> bytes);
};

namespace detail {

// Sequential writer and reader of encoded values, shared by the message and method codecs.
class CodecWriter {
public:
    explicit CodecWriter(ByteBuffer &out)
        : m_out(out)
    { }
    void writeByte(std::uint8_t value) { m_out.push_back(value); }
    void writeValue(const ChannelValue &value, int depth = 0);

private:
    void writeSize(std::size_t size);
    void writeString(const std::string &text);
    void writeUint(std::uint64_t value, int width);

    ByteBuffer &m_out;
};

class CodecReader {
public:
    explicit CodecReader(std::span<const std::uint8_t> bytes)
        : m_bytes(bytes)
    { }
    std::uint8_t readByte();
    ChannelValue readValue(int depth = 0);
    bool atEnd() const { return m_offset == m_bytes.size(); }
    std::size_t offset() const { return m_offset; }
    // Throws CodecError when bytes are left after the last value.
    void expectEnd() const;

private:
    std::size_t readSize();
    std::uint64_t readUint(int width);
    std::span<const std::uint8_t> take(std::size_t count);
    void need(std::size_t count) const;

    std::span<const std::uint8_t> m_bytes;
    std::size_t m_offset = 0;
};

} // namespace detail

} // namespace vesk
