#pragma once

#include "client/shared/json.h"

#include <QString>

namespace vesk {

// "zh" when the language (trimmed, lower case, "-" read as "_") is Chinese in any script or region,
// else "en": the makers' API keeps promotions in these two languages only.
QString promotionLocale(const QString &language);

// One promotion field in `language`: null gives "", a text gives itself trimmed, an object of per-language
// texts gives the member of promotionLocale(language) (Chinese falls back to "en"; absent gives "").
// FormatError "Invalid promotion translation" for a member that is not a text, "Invalid promotion text"
// for any other kind of value.
QString localizedPromotionText(const Json &value, const QString &language);

} // namespace vesk
