#include "client/features/policy/config/outbound_names.h"

#include "client/features/policy/config/core_config_constants.h"
#include "client/shared/json.h"

#include <QStringList>

#include <algorithm>

namespace vesk::core_config {
namespace {

const QStringList &reservedNames()
{
    static const QStringList names { proxyGroupName(), autoGroupName(), fallbackGroupName(), directName(),
        rejectName() };
    return names;
}

bool isAscii(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether `name` equals a reserved name once both are case-folded.
bool foldsToReserved(const std::string &name)
{
    // The reserved names run from four ("Auto") to eight ("Fallback") UTF-16 units, which take 4 to 24
    // bytes of UTF-8; folding allocates, so other lengths are ruled out first.
    if (name.size() < 4 || name.size() > 24) {
        return false;
    }
    if (isAscii(name)) {
        // ASCII folds to ASCII lower case.
        const QLatin1StringView latin(name.data(), static_cast<qsizetype>(name.size()));
        return std::any_of(reservedNames().begin(), reservedNames().end(), [&latin](const QString &reserved) {
            return reserved.size() == latin.size() && latin.compare(reserved, Qt::CaseInsensitive) == 0;
        });
    }
    // Some other characters fold to ASCII letters (the Kelvin sign to "k").
    const QString folded = fromUtf8(name).toCaseFolded();
    return std::any_of(reservedNames().begin(), reservedNames().end(),
        [&folded](const QString &reserved) { return folded == reserved.toCaseFolded(); });
}

} // namespace

OutboundNames::OutboundNames()
{
    for (const QString &reserved : reservedNames()) {
        m_taken.insert(toUtf8(reserved));
    }
}

void OutboundNames::reserve(std::size_t count)
{
    m_taken.reserve(m_taken.size() + count);
}

bool OutboundNames::isTaken(const std::string &name) const
{
    return m_taken.count(name) != 0 || foldsToReserved(name);
}

std::string OutboundNames::take(const QString &name)
{
    const QString trimmed = name.trimmed();
    const std::string base = trimmed.isEmpty() ? std::string("Node") : toUtf8(trimmed);
    std::string unique = base;
    if (isTaken(unique)) {
        int suffix = 1;
        if (const auto last = m_lastSuffix.find(base); last != m_lastSuffix.end()) {
            suffix = last->second;
        }
        do {
            ++suffix;
            unique = base + " #" + std::to_string(suffix);
        } while (isTaken(unique));
        m_lastSuffix[base] = suffix;
    }
    m_taken.insert(unique);
    return unique;
}

} // namespace vesk::core_config
