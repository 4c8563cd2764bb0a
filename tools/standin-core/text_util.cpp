#include "tools/standin-core/text_util.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>
#include <random>

namespace vesk::standin {

namespace {

// A fixed ASCII set, so trimming does not vary with the C locale.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Accepts both letter cases; -1 marks a character that is no hex digit, which percentDecode turns
// into none.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Maps a character to its 6-bit value. "=" has none, so padding must be stripped before the
// decoding loop.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// The static is initialized once even when threads race here, but drawing from the engine changes
// its state, so callers must hold randomMutex() while they use it.
std::mt19937_64 &randomEngine()
{
    // Seeded once from the system's random device; ids and session texts only need to be unique.
    static std::mt19937_64 engine([] {
        std::random_device device;
        std::seed_seq seed { device(), device(), device(), device(), device(), device(), device(), device() };
        return std::mt19937_64(seed);
    }());
    return engine;
}

std::mutex &randomMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::string trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    // The end > begin test stops an all-blank text from running past its start; the result is then
    // empty.
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string toLower(std::string_view text)
{
    std::string result(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can have.
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string toUpper(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
}

// Gives one part more than there are separators: "a,,b" yields "a", "" and "b", "a," yields "a"
// and "", and an empty text yields one empty part. The result is therefore never an empty vector.
std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, found - start));
        start = found + 1;
    }
}

bool equalsIgnoringCase(std::string_view left, std::string_view right)
{
    // Different lengths settle the answer before the two lowered copies are made.
    return left.size() == right.size() && toLower(left) == toLower(right);
}

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 gives none, while
        // "%41" passes and becomes 4 * 16 + 1 = 65, "A".
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        result.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own increment steps past the percent sign.
        i += 2;
    }
    return result;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    std::string result;
    // Holds the bits not yet written in its low end. Older bits shift out of the top, which is
    // harmless for an unsigned value because they have already been emitted.
    unsigned int buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = base64Value(c);
        if (value < 0) {
            return std::nullopt;
        }
        buffer = (buffer << 6) | static_cast<unsigned int>(value);
        bits += 6;
        // A byte is ready once 8 bits are waiting. "TWE" gives 19, 22 and 4: after two characters
        // 12 bits yield "M" and leave 4, after the third 10 bits yield "a" and leave 2. Bits left
        // at the end are dropped without a check.
        if (bits >= 8) {
            bits -= 8;
            result.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return result;
}

std::optional<long long> parseInteger(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character it can't use, so "12x" reports no error;
    // comparing the end pointer is what rejects it. Leading blanks and a plus sign are refused as
    // well.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool constantTimeEquals(std::string_view left, std::string_view right)
{
    // Starting at 1 for different lengths keeps "ab" unequal to "ab" plus a zero byte, which the
    // zero padding below would otherwise match. Later steps only OR bits in, so a difference once
    // noted stays.
    unsigned char difference = left.size() == right.size() ? 0 : 1;
    const std::size_t length = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = static_cast<unsigned char>(i < left.size() ? left[i] : 0);
        const auto b = static_cast<unsigned char>(i < right.size() ? right[i] : 0);
        difference |= static_cast<unsigned char>(a ^ b);
    }
    return difference == 0;
}

std::string rfc3339(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto sinceEpoch = time.time_since_epoch();
    const auto wholeSeconds = duration_cast<seconds>(sinceEpoch);
    auto nanos = duration_cast<nanoseconds>(sinceEpoch - wholeSeconds).count();
    std::time_t seconds = static_cast<std::time_t>(wholeSeconds.count());
    // duration_cast truncates toward zero, so an instant before 1970 leaves a negative rest. For
    // -0.25 s the whole seconds are 0 and the rest is -250000000; this turns them into -1 and
    // 750000000, the same instant with a printable fraction.
    if (nanos < 0) {
        nanos += 1000000000;
        --seconds;
    }
    std::tm local {};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string text = std::string(stamp) + fraction;
#ifdef _WIN32
    // No offset field here: the local time read as UTC, minus the instant.
    std::tm asUtc = local;
    const long offset = static_cast<long>(::_mkgmtime(&asUtc) - seconds);
#else
    const long offset = local.tm_gmtoff;
#endif
    if (offset == 0) {
        return text + "Z";
    }
    // The sign is printed separately, so the split works on the magnitude: -12600 gives 3 hours
    // and 30 minutes, written "-03:30".
    const long absolute = (offset < 0 ? -offset : offset) % 86400;
    const int hours = static_cast<int>(absolute / 3600);
    const int minutes = static_cast<int>((absolute % 3600) / 60);
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', hours, minutes);
    return text + zone;
}

std::string randomHex(std::size_t bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    // Held for the whole loop, as each draw advances the shared engine. The mutex is not
    // recursive, so a caller must not hold it already.
    std::lock_guard lock(randomMutex());
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<unsigned int>(randomEngine()() & 0xFF);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string randomUuid()
{
    std::string hex = randomHex(16);
    hex[12] = '4'; // version 4
    // Keeps the low two bits of the random digit and maps them to 8, 9, a or b, the variant digits
    // of a standard UUID: "e" is 14, 14 & 3 is 2, giving "a".
    hex[16] = "89ab"[hexValue(hex[16]) & 0x3];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20);
}

} // namespace vesk::standin
