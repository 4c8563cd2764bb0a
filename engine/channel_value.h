#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

class ChannelValue;
namespace detail {
class CodecReader;
}

using ByteBuffer = std::vector<std::uint8_t>;
using ChannelBytes = ByteBuffer;
using ChannelList = std::vector<ChannelValue>;

// A map with text keys that keeps insertion order (peers and records rely on the order they wrote).
// Lookups are linear: channel maps are small argument records.
class ChannelMap {
public:
    using Entry = std::pair<std::string, ChannelValue>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    ChannelMap();
    ChannelMap(std::initializer_list<Entry> entries);
    ChannelMap(const ChannelMap &);
    ChannelMap(ChannelMap &&) noexcept;
    ChannelMap &operator=(const ChannelMap &);
    ChannelMap &operator=(ChannelMap &&) noexcept;
    ~ChannelMap();

    // Replaces the value of an existing key in place, or appends the key at the end.
    void set(std::string key, ChannelValue value);
    // The value of `key`, or nullptr when absent.
    const ChannelValue *find(std::string_view key) const;
    ChannelValue *find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Removes `key`; false when it was absent.
    bool erase(std::string_view key);
    // The value of `key`, appending a null value first when absent.
    ChannelValue &operator[](std::string_view key);

    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }

    // Equal when both hold the same keys with equal values in the same order.
    friend bool operator==(const ChannelMap &a, const ChannelMap &b);

private:
    friend class detail::CodecReader; // appends keys it has already checked for duplicates

    std::vector<Entry> m_entries;
};

// One value carried over a method channel: null, bool, 64-bit integer, double, UTF-8 text, bytes, list or map.
// Text is kept as the bytes received; it is not checked for valid UTF-8 here (readers that need that check it).
class ChannelValue {
public:
    enum class Kind { Null, Bool, Int, Double, String, Bytes, List, Map };

    ChannelValue() = default;
    ChannelValue(std::nullptr_t) { }
    ChannelValue(bool value)
        : m_storage(value)
    { }
    // Every signed integer and every unsigned one that fits in 64 signed bits.
    template<std::integral T>
    requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t))) ChannelValue(T value)
        : m_storage(static_cast<std::int64_t>(value))
    { }
    ChannelValue(double value)
        : m_storage(value)
    { }
    ChannelValue(const char *value)
        : m_storage(std::string(value))
    { }
    ChannelValue(char *value)
        : m_storage(std::string(value))
    { }
    // Any other pointer would silently become a bool.
    template<typename T> ChannelValue(T *) = delete;
    ChannelValue(std::string_view value)
        : m_storage(std::string(value))
    { }
    ChannelValue(std::string value)
        : m_storage(std::move(value))
    { }
    ChannelValue(ChannelBytes value)
        : m_storage(std::move(value))
    { }
    ChannelValue(ChannelList value)
        : m_storage(std::move(value))
    { }
    ChannelValue(ChannelMap value)
        : m_storage(std::move(value))
    { }

    Kind kind() const { return static_cast<Kind>(m_storage.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInt() const { return kind() == Kind::Int; }
    bool isDouble() const { return kind() == Kind::Double; }
    bool isString() const { return kind() == Kind::String; }
    bool isBytes() const { return kind() == Kind::Bytes; }
    bool isList() const { return kind() == Kind::List; }
    bool isMap() const { return kind() == Kind::Map; }

    // Checked access: nullptr when the value is of another kind.
    template<typename T> const T *getIf() const { return std::get_if<T>(&m_storage); }
    template<typename T> T *getIf() { return std::get_if<T>(&m_storage); }

    // Direct access; throws std::bad_variant_access when the value is of another kind.
    bool toBool() const { return std::get<bool>(m_storage); }
    std::int64_t toInt() const { return std::get<std::int64_t>(m_storage); }
    double toDouble() const { return std::get<double>(m_storage); }
    const std::string &toString() const { return std::get<std::string>(m_storage); }
    const ChannelBytes &toBytes() const { return std::get<ChannelBytes>(m_storage); }
    const ChannelList &toList() const { return std::get<ChannelList>(m_storage); }
    const ChannelMap &toMap() const { return std::get<ChannelMap>(m_storage); }

    friend bool operator==(const ChannelValue &a, const ChannelValue &b) { return a.m_storage == b.m_storage; }

private:
    // Alternative order matches `Kind`.
    std::variant<std::monostate, bool, std::int64_t, double, std::string, ChannelBytes, ChannelList, ChannelMap>
        m_storage;
};

// The kind's name for error texts ("null", "bool", "int", "double", "string", "bytes", "list", "map").
const char *channelKindName(ChannelValue::Kind kind);

} // namespace vesk
