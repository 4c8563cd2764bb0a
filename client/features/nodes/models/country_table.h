#pragma once

#include <QStringView>

#include <cstddef>

namespace vesk::detail {

struct CountryRow {
    const char16_t *code;
    const char16_t *name;
};

// Rows of assets/countries/country_names_zh.tsv, compiled in at build time.
extern const CountryRow kCountryRows[];
extern const std::size_t kCountryRowCount;
// Rows of assets/countries/country_names_en.tsv: the English names of the same codes.
extern const CountryRow kCountryEnglishRows[];
extern const std::size_t kCountryEnglishRowCount;

} // namespace vesk::detail
