/*
 * Pins down the binary form of channel values and of the method calls and replies built from them.
 * Values are encoded and decoded again, compared with hand-written bytes, and then decoded from
 * damaged input, where CodecError is the one accepted failure. The method codec tests come last
 * and use the same value tags, with an envelope byte in front of a success or error reply.
 */
#include "engine/codec_error.h"
#include "engine/standard_message_codec.h"
#include "engine/standard_method_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

ChannelBytes allByteValues()
{
    ChannelBytes bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i));
    }
    return bytes;
}

// Nests a list in a map in a map in a list, beside empty containers, so that one value exercises
// recursion. The damage test also starts from its bytes.
ChannelValue nestedSample()
{
    ChannelMap inner { { "z", 1 }, { "a", ChannelList { 2.5, "x", nullptr } }, { "m", ChannelBytes { 0, 255 } } };
    return ChannelList { ChannelMap { { "inner", inner }, { "flag", false } }, ChannelList {}, ChannelMap {}, -7 };
}

struct RoundTripCase {
    const char *name;
    ChannelValue value;
};

TEST(StandardMessageCodec, RoundTripsEveryKind)
{
    // The integer cases sit on both sides of the int32 limits, where the wire form changes from
    // four to eight bytes. The text lengths do the same for the size prefix: 253 is the last that
    // fits in one byte, 254 to 65535 take a marker and two bytes, and 65536 needs a marker and
    // four.
    const std::vector<RoundTripCase> cases = {
        { "null", ChannelValue() },
        { "true", true },
        { "false", false },
        { "zero", 0 },
        { "int32 max", std::numeric_limits<std::int32_t>::max() },
        { "int32 min", std::numeric_limits<std::int32_t>::min() },
        { "just above int32", std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1 },
        { "just below int32", std::int64_t(std::numeric_limits<std::int32_t>::min()) - 1 },
        { "int64 max", std::numeric_limits<std::int64_t>::max() },
        { "int64 min", std::numeric_limits<std::int64_t>::min() },
        { "double", 0.1 },
        { "negative zero", -0.0 },
        { "infinity", std::numeric_limits<double>::infinity() },
        { "empty text", "" },
        { "utf8 text", "网络共享 ↑ 1.2 MB/s" },
        { "text with nul", std::string("a\0b", 3) },
        { "invalid utf8 passes unchanged", std::string("\xff\xfe", 2) },
        { "text of 253 bytes", std::string(253, 'x') },
        { "text of 254 bytes", std::string(254, 'x') },
        { "text of 65535 bytes", std::string(65535, 'y') },
        { "text of 65536 bytes", std::string(65536, 'z') },
        { "empty bytes", ChannelBytes {} },
        { "every byte value", allByteValues() },
        { "empty list", ChannelList {} },
        { "empty map", ChannelMap {} },
        { "nested lists and maps", nestedSample() },
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const ByteBuffer bytes = StandardMessageCodec::encode(testCase.value);
        const ChannelValue decoded = StandardMessageCodec::decode(bytes);
        EXPECT_EQ(decoded, testCase.value);
        // Kinds are compared as well, so the check does not depend on how equality treats values
        // of different kinds.
        EXPECT_EQ(decoded.kind(), testCase.value.kind());
    }
}

TEST(StandardMessageCodec, KeepsSignOfNegativeZeroAndCarriesNaN)
{
    // Equality cannot settle these two cases: -0.0 == 0.0 is true and NaN never equals itself, so
    // the sign bit and isnan are read instead.
    EXPECT_TRUE(std::signbit(StandardMessageCodec::decode(StandardMessageCodec::encode(-0.0)).toDouble()));
    EXPECT_TRUE(
        std::isnan(StandardMessageCodec::decode(StandardMessageCodec::encode(std::numeric_limits<double>::quiet_NaN()))
                       .toDouble()));
}

TEST(StandardMessageCodec, MapKeepsInsertionOrder)
{
    ChannelMap map;
    map.set("zeta", 1);
    map.set("alpha", 2);
    map.set("mid", 3);
    map.set("alpha", 4); // replacing keeps the key's place
    const ChannelValue decoded = StandardMessageCodec::decode(StandardMessageCodec::encode(map));
    std::vector<std::string> keys;
    for (const auto &[key, value] : decoded.toMap()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string> { "zeta", "alpha", "mid" }));
    EXPECT_EQ(decoded.toMap().find("alpha")->toInt(), 4);
}

struct WireCase {
    const char *name;
    ChannelValue value;
    ByteBuffer bytes;
};

// The exact bytes matter: the other end of a channel reads the same standard form.
TEST(StandardMessageCodec, WritesTheStandardWireForm)
{
    // 300 is 0x012c, so the marker 254 is followed by the low byte 0x2c and then the high byte
    // 0x01.
    ByteBuffer text300 = { 7, 254, 0x2c, 0x01 };
    text300.insert(text300.end(), 300, 'q');
    // The eight bytes of a double start at a multiple of 8, counted from the start of the message.
    // Alone, the tag at offset 0 is followed by seven padding bytes; in the list the tag sits at
    // offset 2, so five are enough, and both messages are 16 bytes long. Text lengths count bytes,
    // not characters, so "hé" has length 3.
    const std::vector<WireCase> cases = {
        { "null", ChannelValue(), { 0 } },
        { "true", true, { 1 } },
        { "false", false, { 2 } },
        { "int32", -2, { 3, 0xfe, 0xff, 0xff, 0xff } },
        { "int64", std::int64_t(1) << 32, { 4, 0, 0, 0, 0, 1, 0, 0, 0 } },
        { "double aligned to 8", 1.0, { 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f } },
        { "double inside a list", ChannelList { 1.0 }, { 12, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f } },
        { "text", "hé", { 7, 3, 'h', 0xc3, 0xa9 } },
        { "text with 16-bit length", std::string(300, 'q'), text300 },
        { "bytes", ChannelBytes { 9, 8 }, { 8, 2, 9, 8 } },
        { "map", ChannelMap { { "b", true }, { "a", nullptr } }, { 13, 2, 7, 1, 'b', 1, 7, 1, 'a', 0 } },
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(StandardMessageCodec::encode(testCase.value), testCase.bytes);
        EXPECT_EQ(StandardMessageCodec::decode(testCase.bytes), testCase.value);
    }
}

struct MalformedCase {
    const char *name;
    ByteBuffer bytes;
    const char *expected; // a part of the error text
};

// Wraps a null in depth lists of one element each: deepList(2) gives 12 1 12 1 0. Building the
// bytes by hand allows depths that the encoder refuses.
ByteBuffer deepList(int depth)
{
    ByteBuffer bytes;
    for (int i = 0; i < depth; ++i) {
        bytes.push_back(12);
        bytes.push_back(1);
    }
    bytes.push_back(0);
    return bytes;
}

TEST(StandardMessageCodec, RejectsMalformedBytes)
{
    // The expected texts tell two failures apart: too few bytes for a fixed-size part is
    // "Truncated", while a length or count that the rest of the input cannot hold "exceeds" it.
    // The list { 12, 2, 3, 1 } gets past its count, since two bytes remain for two elements, and
    // fails inside the first int32.
    const std::vector<MalformedCase> cases = {
        { "empty input", {}, "Truncated" },
        { "truncated int32", { 3, 1, 0 }, "Truncated" },
        { "truncated int64", { 4, 1, 2, 3, 4, 5, 6, 7 }, "Truncated" },
        { "truncated double padding", { 6, 0, 0 }, "Truncated" },
        { "truncated text", { 7, 5, 'a', 'b' }, "exceeds" },
        { "truncated 16-bit size", { 7, 254, 1 }, "Truncated" },
        { "missing list element", { 12, 2, 3, 1 }, "Truncated" },
        { "unknown type tag", { 99 }, "Unknown value type tag 99" },
        { "typed list tag is not a kind we carry", { 9, 0 }, "Unknown value type tag 9" },
        { "huge text length", { 7, 255, 0xff, 0xff, 0xff, 0xff, 'a' }, "Length 4294967295" },
        { "huge list count", { 12, 255, 0xff, 0xff, 0xff, 0x7f }, "exceeds" },
        { "huge bytes length", { 8, 254, 0xff, 0xff }, "exceeds" },
        { "map key that is not text", { 13, 1, 3, 1, 0, 0, 0, 0 }, "is not a string" },
        { "duplicate map key", { 13, 2, 7, 1, 'k', 0, 7, 1, 'k', 1 }, "Duplicate map key \"k\"" },
        { "trailing bytes", { 0, 0 }, "trailing" },
        { "nesting too deep", deepList(StandardMessageCodec::kMaxNestingDepth + 1), "nested deeper" },
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        try {
            StandardMessageCodec::decode(testCase.bytes);
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << "decoded without error";
        } catch (const CodecError &error) {
            EXPECT_NE(std::string(error.what()).find(testCase.expected), std::string::npos) << error.what();
        }
    }
    // The limit is inclusive: exactly kMaxNestingDepth lists decode, and one more is refused in
    // the table above.
    EXPECT_NO_THROW(StandardMessageCodec::decode(deepList(StandardMessageCodec::kMaxNestingDepth)));
}

TEST(StandardMessageCodec, RefusesToEncodeWhatItCouldNotDecode)
{
    ChannelValue value;
    // The loop runs kMaxNestingDepth + 2 times, so the null ends up inside that many lists, one
    // more than the shallowest depth the decoder refuses.
    for (int i = 0; i <= StandardMessageCodec::kMaxNestingDepth + 1; ++i) {
        value = ChannelList { value };
    }
    EXPECT_THROW(StandardMessageCodec::encode(value), CodecError);
}

// Every cut of a valid message and every single-byte corruption either decodes or fails with CodecError;
// nothing reads out of bounds or crashes.
TEST(StandardMessageCodec, SurvivesCutAndCorruptedInput)
{
    const ByteBuffer valid = StandardMessageCodec::encode(nestedSample());
    // Length 0 is tried but the full length is not. A cut must throw, because the outer list's
    // count promises four elements and the last one, -7, needs its final byte.
    for (std::size_t length = 0; length < valid.size(); ++length) {
        ByteBuffer cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_THROW(StandardMessageCodec::decode(cut), CodecError) << "cut at " << length;
    }
    // The fixed seed gives the same 2000 corruptions on each run, so a failure can be repeated. A
    // changed byte may still form a valid message, or equal the old one, so both outcomes are
    // accepted; an exception of another type escapes and fails the test.
    std::mt19937 random(20240607);
    for (int round = 0; round < 2000; ++round) {
        ByteBuffer corrupt = valid;
        corrupt[random() % corrupt.size()] = static_cast<std::uint8_t>(random());
        try {
            StandardMessageCodec::decode(corrupt);
        } catch (const CodecError &) { }
    }
}

TEST(StandardMethodCodec, RoundTripsCallsAndReplies)
{
    const MethodCall call { "update", ChannelMap { { "enabled", true }, { "fillBoundary", 0.25 } } };
    EXPECT_EQ(StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call)), call);

    const std::vector<MethodResult> results = {
        MethodResult::success(),
        MethodResult::success(ChannelMap { { "name", "eth0" }, { "ipv6", ChannelList { "fe80::1" } } }),
        MethodResult::error("tun_guard_failed", "Windows UDP protection failed: 5"),
        MethodResult::error("code", "message", ChannelList { 1, "two" }),
        MethodResult::notImplemented(),
    };
    for (const auto &result : results) {
        EXPECT_EQ(StandardMethodCodec::decodeResult(StandardMethodCodec::encodeResult(result)), result);
    }
    // Not implemented is the empty reply, which sets it apart from a success carrying null, whose
    // bytes are 0 0.
    EXPECT_TRUE(StandardMethodCodec::encodeResult(MethodResult::notImplemented()).empty());
}

TEST(StandardMethodCodec, ReadsAnErrorWithoutMessageAsEmptyText)
{
    // Envelope 1 marks an error, then come the code "c", a null message and null details.
    const MethodResult result = StandardMethodCodec::decodeResult(ByteBuffer { 1, 7, 1, 'c', 0, 0 });
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().code, "c");
    EXPECT_EQ(result.error().message, "");
}

TEST(StandardMethodCodec, RejectsMalformedCallsAndReplies)
{
    const std::vector<ByteBuffer> calls = {
        {}, // nothing
        { 3, 1, 0, 0, 0, 0 }, // method name is an integer
        { 7, 1, 'm' }, // no argument
        { 7, 1, 'm', 0, 0 }, // trailing bytes
    };
    for (const auto &bytes : calls) {
        EXPECT_THROW(StandardMethodCodec::decodeMethodCall(bytes), CodecError);
    }
    // After envelope 0 comes exactly one value, after envelope 1 exactly three: code, message and
    // details. A null code is refused, although a null message is accepted above.
    const std::vector<ByteBuffer> replies = {
        { 2, 0 }, // unknown envelope
        { 0 }, // success without value
        { 0, 0, 0 }, // trailing bytes
        { 1, 0, 0, 0 }, // error code is null
        { 1, 7, 1, 'c', 3, 0, 0, 0, 0, 0 }, // error message is an integer
        { 1, 7, 1, 'c', 7, 1, 'm' }, // no details
    };
    for (const auto &bytes : replies) {
        EXPECT_THROW(StandardMethodCodec::decodeResult(bytes), CodecError);
    }
}

} // namespace
} // namespace vesk
