#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

// The URI text form of exported share links. Pure functions, any thread.
namespace vesk::deployment::detail {

// encodeURIComponent: letters, digits and - _ . ! ~ * ' ( ) stay; everything else is escaped as UTF-8.
QString encodeUriComponent(const QString &text);
// Form encoding of query keys and values: like encodeUriComponent, but a space becomes "+".
QString encodeFormComponent(const QString &text);
// User part: unreserved characters, ":" and existing percent escapes stay; everything else is escaped.
QString encodeUserInfo(const QString &text);
// Fragment: unreserved, sub-delimiters, ":", "@", "/" and "?" stay; everything else (a "%" too) is escaped.
QString encodeFragment(const QString &text);

struct ShareUri {
    QString scheme;
    QString userInfo; // raw, encoded by encodeUserInfo
    QString host; // an IPv6 literal is bracketed when written
    qint64 port = 0;
    std::vector<std::pair<QString, QString>> query; // raw, in order
    QString fragment; // raw
};

// scheme://user@host[:port][?query]#fragment; the port is left out when it is the scheme's default
// (80 for http, 443 for https) and the query when it has no entries.
QString writeShareUri(const ShareUri &uri);

} // namespace vesk::deployment::detail
