/*
 * Turns promotion JSON into checked Promotion values in one language, and back into the plain form
 * that is cached. parseList() reads both the served form and what toJson() writes, so a list can
 * go to the cache and return through the same checks.
 */
#include "client/features/promotions/promotion.h"

#include "client/core/errors/app_exception.h"
#include "client/features/onboarding/text/promotion_text.h"

namespace vesk {

Json Promotion::toJson() const
{
    return Json { { "name", toUtf8(name) }, { "description", toUtf8(description) }, { "url", toUtf8(url) } };
}

std::vector<Promotion> Promotion::parseList(const Json &value, const QString &locale)
{
    // An empty array passes and gives an empty list, which is a valid answer and not an error.
    if (!value.is_array()) {
        throw FormatError(QStringLiteral("Invalid promotions response"));
    }
    std::vector<Promotion> list;
    list.reserve(value.size());
    for (const Json &element : value) {
        if (!element.is_object()) {
            throw FormatError(QStringLiteral("Invalid promotion"));
        }
        const auto url = element.find("url");
        if (url == element.end() || !url->is_string()) {
            throw FormatError(QStringLiteral("Invalid promotion"));
        }
        auto title = element.find("title");
        // A missing or null "title" falls back to "name". Cached entries depend on this, as
        // toJson() writes only "name".
        if (title == element.end() || title->is_null()) {
            title = element.find("name");
        }
        Promotion promotion;
        promotion.name = title == element.end() ? QString() : localizedPromotionText(*title, locale);
        const auto description = element.find("description");
        promotion.description
            = description == element.end() ? QString() : localizedPromotionText(*description, locale);
        promotion.url = fromUtf8(url->get<std::string>()).trimmed();
        // Tested after trimming, so a url of blanks alone is refused too.
        if (promotion.name.isEmpty() || promotion.url.isEmpty()) {
            throw FormatError(QStringLiteral("Invalid promotion"));
        }
        list.push_back(std::move(promotion));
    }
    return list;
}

} // namespace vesk
