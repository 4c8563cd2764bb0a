/*
 * Reduces a language tag to one of two promotion languages and picks the matching text out of a
 * JSON value, rejecting values of the wrong shape.
 */
#include "client/features/onboarding/text/promotion_text.h"

#include "client/core/errors/app_exception.h"

namespace vesk {

QString promotionLocale(const QString &language)
{
    // " zh-Hant-TW " becomes "zh_hant_tw", whose first part is "zh". The whole part is compared,
    // so a longer code that merely starts with "zh" gives "en".
    const QString normalized = language.trimmed().toLower().replace(QLatin1Char('-'), QLatin1Char('_'));
    return normalized.section(QLatin1Char('_'), 0, 0) == QStringLiteral("zh") ? QStringLiteral("zh")
                                                                              : QStringLiteral("en");
}

QString localizedPromotionText(const Json &value, const QString &language)
{
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return fromUtf8(value.get<std::string>()).trimmed();
    }
    if (!value.is_object()) {
        throw FormatError(QStringLiteral("Invalid promotion text"));
    }
    const std::string locale = toUtf8(promotionLocale(language));
    auto member = value.find(locale);
    // The fallback goes one way: English with only a "zh" member gives "".
    if (member == value.end() && locale == "zh") {
        member = value.find("en");
    }
    if (member == value.end()) {
        return {};
    }
    // A member that is present but null also throws.
    if (!member->is_string()) {
        throw FormatError(QStringLiteral("Invalid promotion translation"));
    }
    return fromUtf8(member->get<std::string>()).trimmed();
}

} // namespace vesk
