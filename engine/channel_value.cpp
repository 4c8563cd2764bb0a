/*
 * Implements a string-keyed map of channel values as a sequence of entries in insertion order, and
 * names the value kinds. Lookup is a linear search; set and operator[] search before they append,
 * which keeps keys unique.
 */
#include "engine/channel_value.h"

#include <algorithm>

namespace vesk {

ChannelMap::ChannelMap() = default;
ChannelMap::ChannelMap(std::initializer_list<Entry> entries)
{
    // Going through set() lets a repeated key keep its first place and take the last value: a=1,
    // b=2, a=3 becomes a=3, b=2.
    for (const auto &entry : entries) {
        set(entry.first, entry.second);
    }
}
ChannelMap::ChannelMap(const ChannelMap &) = default;
ChannelMap::ChannelMap(ChannelMap &&) noexcept = default;
ChannelMap &ChannelMap::operator=(const ChannelMap &) = default;
ChannelMap &ChannelMap::operator=(ChannelMap &&) noexcept = default;
ChannelMap::~ChannelMap() = default;

void ChannelMap::set(std::string key, ChannelValue value)
{
    if (auto *existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    m_entries.emplace_back(std::move(key), std::move(value));
}

const ChannelValue *ChannelMap::find(std::string_view key) const
{
    auto it
        = std::find_if(m_entries.begin(), m_entries.end(), [key](const Entry &entry) { return entry.first == key; });
    // Points into the entry storage, so adding or erasing entries may invalidate it.
    return it == m_entries.end() ? nullptr : &it->second;
}

ChannelValue *ChannelMap::find(std::string_view key)
{
    // Casting const away is allowed because this overload runs on a non-const map.
    return const_cast<ChannelValue *>(std::as_const(*this).find(key));
}

bool ChannelMap::erase(std::string_view key)
{
    auto it
        = std::find_if(m_entries.begin(), m_entries.end(), [key](const Entry &entry) { return entry.first == key; });
    if (it == m_entries.end()) {
        return false;
    }
    m_entries.erase(it);
    return true;
}

ChannelValue &ChannelMap::operator[](std::string_view key)
{
    if (auto *existing = find(key)) {
        return *existing;
    }
    // A missing key is added with a default value, even when the caller only reads; find() leaves
    // the map unchanged.
    return m_entries.emplace_back(std::string(key), ChannelValue()).second;
}

bool operator==(const ChannelMap &a, const ChannelMap &b)
{
    // Order counts: a=1, b=2 differs from b=2, a=1.
    return a.m_entries == b.m_entries;
}

const char *channelKindName(ChannelValue::Kind kind)
{
    switch (kind) {
    case ChannelValue::Kind::Null:
        return "null";
    case ChannelValue::Kind::Bool:
        return "bool";
    case ChannelValue::Kind::Int:
        return "int";
    case ChannelValue::Kind::Double:
        return "double";
    case ChannelValue::Kind::String:
        return "string";
    case ChannelValue::Kind::Bytes:
        return "bytes";
    case ChannelValue::Kind::List:
        return "list";
    case ChannelValue::Kind::Map:
        return "map";
    }
    // Reached for a value that no case names.
    return "unknown";
}

} // namespace vesk
