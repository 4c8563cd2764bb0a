#pragma once

#include <QString>

#include <optional>

namespace vesk {

// Dotted keys of the desktop pages ("nav.dashboard", "traffic.proxy"). Event-loop thread only.
class DesktopI18n {
public:
    // The text of `key` in `language` (the active language when none is given). Keys that the desktop
    // table lacks are resolved by AppI18n::t; a key found nowhere gives the key itself.
    static QString key(const QString &key, const std::optional<QString> &language = std::nullopt);
};

} // namespace vesk
