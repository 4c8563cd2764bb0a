/*
 * Converts channel values to bytes and back by recursion over a tagged format. The writer appends
 * to a buffer owned by its caller, while the reader moves an offset through a view of the input.
 * Reads go through one bounds check, and malformed input ends in a CodecError that names the
 * offset. Both sides count nesting depth and align doubles to the start of the whole message, so
 * their rules have to change together.
 */
#include "engine/standard_message_codec.h"

#include "engine/codec_error.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace vesk {

namespace {

// These numbers are part of the encoded bytes: changing one makes messages unreadable to a peer
// that still uses the old value.
enum Tag : std::uint8_t {
    kTagNull = 0,
    kTagTrue = 1,
    kTagFalse = 2,
    kTagInt32 = 3,
    kTagInt64 = 4,
    kTagDouble = 6,
    kTagString = 7,
    kTagBytes = 8,
    kTagList = 12,
    kTagMap = 13,
};

// Sizes up to 253 are their own single byte, which leaves these two values free to announce a
// wider size field.
constexpr std::uint8_t kSize16 = 254;
constexpr std::uint8_t kSize32 = 255;

std::string at(std::size_t offset)
{
    return " at offset " + std::to_string(offset);
}

} // namespace

ByteBuffer StandardMessageCodec::encode(const ChannelValue &value)
{
    ByteBuffer out;
    detail::CodecWriter(out).writeValue(value);
    return out;
}

ChannelValue StandardMessageCodec::decode(std::span<const std::uint8_t> bytes)
{
    detail::CodecReader reader(bytes);
    ChannelValue value = reader.readValue();
    // Without this, extra bytes after a complete value would be silently accepted.
    reader.expectEnd();
    return value;
}

namespace detail {

// Shifting out the low byte first gives the same bytes on any host: 0x0102 with width 2 is written
// as 2, 1.
void CodecWriter::writeUint(std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) {
        m_out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// For example, 253 becomes the byte 253, 254 becomes 254, 254, 0, and 70000 becomes 255, 112, 17,
// 1, 0.
void CodecWriter::writeSize(std::size_t size)
{
    if (size < kSize16) {
        writeByte(static_cast<std::uint8_t>(size));
    } else if (size <= std::numeric_limits<std::uint16_t>::max()) {
        writeByte(kSize16);
        writeUint(size, 2);
    } else if (size <= std::numeric_limits<std::uint32_t>::max()) {
        writeByte(kSize32);
        writeUint(size, 4);
    } else {
        throw CodecError("Value too large to encode: " + std::to_string(size) + " elements");
    }
}

void CodecWriter::writeString(const std::string &text)
{
    writeSize(text.size());
    m_out.insert(m_out.end(), text.begin(), text.end());
}

void CodecWriter::writeValue(const ChannelValue &value, int depth)
{
    // The outermost value has depth 0, so a null inside 128 nested lists is at depth 128 and
    // passes, while one more list around it throws. The limit also bounds the recursion.
    if (depth > StandardMessageCodec::kMaxNestingDepth) {
        throw CodecError(
            "Value nested deeper than " + std::to_string(StandardMessageCodec::kMaxNestingDepth) + " levels");
    }
    switch (value.kind()) {
    case ChannelValue::Kind::Null:
        writeByte(kTagNull);
        return;
    case ChannelValue::Kind::Bool:
        writeByte(value.toBool() ? kTagTrue : kTagFalse);
        return;
    case ChannelValue::Kind::Int: {
        const std::int64_t number = value.toInt();
        // 2147483647 takes the four-byte form and 2147483648 the eight-byte one.
        if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max()) {
            writeByte(kTagInt32);
            writeUint(static_cast<std::uint32_t>(static_cast<std::int32_t>(number)), 4);
        } else {
            writeByte(kTagInt64);
            writeUint(static_cast<std::uint64_t>(number), 8);
        }
        return;
    }
    case ChannelValue::Kind::Double:
        writeByte(kTagDouble);
        // Padding depends on the size of the whole buffer, so the buffer must hold the message
        // from its first byte. A lone double has its tag at offset 0, then seven zeros, and its
        // payload at offset 8.
        while (m_out.size() % 8 != 0) {
            writeByte(0);
        }
        writeUint(std::bit_cast<std::uint64_t>(value.toDouble()), 8);
        return;
    case ChannelValue::Kind::String:
        writeByte(kTagString);
        writeString(value.toString());
        return;
    case ChannelValue::Kind::Bytes: {
        const auto &bytes = value.toBytes();
        writeByte(kTagBytes);
        writeSize(bytes.size());
        m_out.insert(m_out.end(), bytes.begin(), bytes.end());
        return;
    }
    case ChannelValue::Kind::List: {
        const auto &list = value.toList();
        writeByte(kTagList);
        writeSize(list.size());
        for (const auto &item : list) {
            writeValue(item, depth + 1);
        }
        return;
    }
    case ChannelValue::Kind::Map: {
        const auto &map = value.toMap();
        writeByte(kTagMap);
        writeSize(map.size());
        for (const auto &[key, item] : map) {
            // A key carries the string tag like any text value; the reader rejects a key without
            // it.
            writeByte(kTagString);
            writeString(key);
            writeValue(item, depth + 1);
        }
        return;
    }
    }
}

void CodecReader::need(std::size_t count) const
{
    // The offset never passes the end, so this cannot wrap. Comparing against what is left also
    // avoids the overflow that adding a huge count to the offset could cause.
    const std::size_t left = m_bytes.size() - m_offset;
    if (count > left) {
        throw CodecError("Truncated message: " + std::to_string(count) + " bytes needed" + at(m_offset) + ", "
            + std::to_string(left) + " left");
    }
}

// Returns a view into the input, not a copy. The offset moves only after the check, so a failed
// read leaves it where it was.
std::span<const std::uint8_t> CodecReader::take(std::size_t count)
{
    need(count);
    auto part = m_bytes.subspan(m_offset, count);
    m_offset += count;
    return part;
}

std::uint8_t CodecReader::readByte()
{
    return take(1)[0];
}

std::uint64_t CodecReader::readUint(int width)
{
    auto part = take(static_cast<std::size_t>(width));
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        // Widened before the shift, because a byte promoted to int cannot be shifted by 32 bits or
        // more.
        value |= static_cast<std::uint64_t>(part[static_cast<std::size_t>(i)]) << (8 * i);
    }
    return value;
}

// The shortest form is not required: 254, 5, 0 reads as 5 just as the single byte 5 does.
std::size_t CodecReader::readSize()
{
    const std::size_t start = m_offset;
    std::size_t size = readByte();
    if (size == kSize16) {
        size = static_cast<std::size_t>(readUint(2));
    } else if (size == kSize32) {
        size = static_cast<std::size_t>(readUint(4));
    }
    // Every element takes at least one byte, so a size beyond what is left can never be satisfied;
    // refusing it here keeps a forged length from reserving memory.
    const std::size_t left = m_bytes.size() - m_offset;
    if (size > left) {
        throw CodecError(
            "Length " + std::to_string(size) + at(start) + " exceeds the " + std::to_string(left) + " bytes left");
    }
    return size;
}

ChannelValue CodecReader::readValue(int depth)
{
    if (depth > StandardMessageCodec::kMaxNestingDepth) {
        throw CodecError("Value nested deeper than " + std::to_string(StandardMessageCodec::kMaxNestingDepth)
            + " levels" + at(m_offset));
    }
    const std::size_t start = m_offset;
    const std::uint8_t tag = readByte();
    switch (tag) {
    case kTagNull:
        return ChannelValue();
    case kTagTrue:
        return ChannelValue(true);
    case kTagFalse:
        return ChannelValue(false);
    case kTagInt32:
        // Going through int32 keeps the sign: four bytes of 255 become -1, not 4294967295.
        return ChannelValue(static_cast<std::int32_t>(static_cast<std::uint32_t>(readUint(4))));
    case kTagInt64:
        return ChannelValue(static_cast<std::int64_t>(readUint(8)));
    case kTagDouble: {
        // The outer remainder turns 8 into 0 when the offset is already aligned. Offset 1 skips
        // seven bytes and offset 8 skips none; the skipped bytes are not checked for zero.
        const std::size_t padding = (8 - m_offset % 8) % 8;
        take(padding);
        return ChannelValue(std::bit_cast<double>(readUint(8)));
    }
    case kTagString: {
        auto part = take(readSize());
        return ChannelValue(std::string(part.begin(), part.end()));
    }
    case kTagBytes: {
        auto part = take(readSize());
        return ChannelValue(ChannelBytes(part.begin(), part.end()));
    }
    case kTagList: {
        const std::size_t count = readSize();
        ChannelList list;
        list.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back(readValue(depth + 1));
        }
        return ChannelValue(std::move(list));
    }
    case kTagMap: {
        const std::size_t count = readSize();
        ChannelMap map;
        map.m_entries.reserve(count);
        // Keys viewed in the input buffer, which outlives this call.
        std::unordered_set<std::string_view> seen;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t keyOffset = m_offset;
            if (readByte() != kTagString) {
                throw CodecError("Map key" + at(keyOffset) + " is not a string");
            }
            auto keyBytes = take(readSize());
            std::string_view key(reinterpret_cast<const char *>(keyBytes.data()), keyBytes.size());
            // Compares the raw key bytes, so two keys are duplicates only when they are identical
            // byte for byte.
            if (!seen.insert(key).second) {
                throw CodecError("Duplicate map key \"" + std::string(key) + "\"" + at(keyOffset));
            }
            ChannelValue item = readValue(depth + 1);
            // Appended directly, since the set has already ruled out duplicates; ChannelMap::set
            // would search the entries again for each key.
            map.m_entries.emplace_back(std::string(key), std::move(item));
        }
        return ChannelValue(std::move(map));
    }
    default:
        throw CodecError("Unknown value type tag " + std::to_string(tag) + at(start));
    }
}

void CodecReader::expectEnd() const
{
    // For the input 0, 0 the first byte decodes as null, and this reports 1 trailing byte at
    // offset 1.
    if (!atEnd()) {
        throw CodecError("Unexpected " + std::to_string(m_bytes.size() - m_offset) + " trailing bytes" + at(m_offset));
    }
}

} // namespace detail

} // namespace vesk
