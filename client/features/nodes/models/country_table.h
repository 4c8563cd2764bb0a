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

} // namespace vesk::detail
