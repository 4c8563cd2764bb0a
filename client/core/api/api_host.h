#pragma once

#include <QString>

namespace vesk {

class Box;

// The base address of the makers' API (e.g. "https://api.example.com/api"), without trailing "/": the
// one deployment setting every caller of that API reads, here and nowhere else. In order: the
// development override VESK_API_BASE_URL of the environment, the settings value "api_base_url" of
// `settings` (when given), then the build option VESK_API_BASE_URL. Empty when none is set; each
// feature that needs the API then says so in its own words.
QString makersApiBaseUrl(const Box *settings);

} // namespace vesk
