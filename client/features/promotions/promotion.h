#pragma once

#include "client/shared/json.h"

#include <QString>

#include <vector>

namespace vesk {

// One offer of the makers: a name, a description (may be empty) and a trimmed link, in one language.
struct Promotion {
    QString name;
    QString description;
    QString url;

    // The cached form: {"name", "description", "url"}, all texts.
    Json toJson() const;

    // The list the API or the packaged file gives, resolved to `locale`. FormatError "Invalid promotions
    // response" when the value is not a list, "Invalid promotion" when any element is not an object, has no
    // text "url", or resolves to an empty name or url: one bad element fails the whole list.
    static std::vector<Promotion> parseList(const Json &value, const QString &locale = QStringLiteral("en"));

    bool operator==(const Promotion &) const = default;
};

using PromotionList = std::vector<Promotion>;

} // namespace vesk
