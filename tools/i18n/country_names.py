#!/usr/bin/env python3
"""Writes assets/i18n/features/countries.json: the nodes table's region names (keyed by the Simplified Chinese
name of assets/countries/country_names_zh.tsv) in the fourteen table languages, and
assets/countries/country_names_en.tsv: the English names of the same codes.

Source: Debian's iso-codes package (ISO 3166-1 names and their translations, LGPL-2.1+; see
assets/i18n/features/COUNTRIES-LICENSE). Run once after `apt-get install iso-codes`; the build reads only the
JSON it writes.

    tools/i18n/country_names.py [iso-codes json folder] [locale folder]
"""
import gettext
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ISO_JSON = sys.argv[1] if len(sys.argv) > 1 else '/usr/share/iso-codes/json'
LOCALES = sys.argv[2] if len(sys.argv) > 2 else '/usr/share/locale'
# The table languages in the order of every list-shaped translation table.
LANGUAGES = ['ru', 'ko', 'ja', 'ar', 'th', 'hi', 'es', 'la', 'de', 'it', 'pt', 'tr', 'vi', 'id']

# Codes the app knows beyond ISO 3166-1: the United Kingdom's common alias and two regions the standard leaves
# out, with their names in each language.
ALIASES = {'UK': 'GB'}
EXTRA = {
    'EU': {'en': 'European Union', 'ru': 'Европейский союз', 'ko': '유럽 연합', 'ja': '欧州連合',
           'ar': 'الاتحاد الأوروبي', 'th': 'สหภาพยุโรป', 'hi': 'यूरोपीय संघ', 'es': 'Unión Europea',
           'la': 'Unio Europaea', 'de': 'Europäische Union', 'it': 'Unione europea', 'pt': 'União Europeia',
           'tr': 'Avrupa Birliği', 'vi': 'Liên minh châu Âu', 'id': 'Uni Eropa'},
    'XK': {'en': 'Kosovo', 'ru': 'Косово', 'ko': '코소보', 'ja': 'コソボ', 'ar': 'كوسوفو', 'th': 'โคโซโว',
           'hi': 'कोसोवो', 'es': 'Kosovo', 'la': 'Kosovia', 'de': 'Kosovo', 'it': 'Kosovo', 'pt': 'Kosovo',
           'tr': 'Kosova', 'vi': 'Kosovo', 'id': 'Kosovo'},
}


def main():
    with open(os.path.join(ISO_JSON, 'iso_3166-1.json'), encoding='utf-8') as f:
        countries = {entry['alpha_2']: entry for entry in json.load(f)['3166-1']}
    catalogs = {}
    for language in LANGUAGES:
        path = os.path.join(LOCALES, language, 'LC_MESSAGES', 'iso_3166-1.mo')
        # A language without a catalog (Latin) keeps the English name.
        catalogs[language] = gettext.GNUTranslations(open(path, 'rb')) if os.path.exists(path) else None

    rows = {}
    english_rows = []
    with open(os.path.join(ROOT, 'assets', 'countries', 'country_names_zh.tsv'), encoding='utf-8') as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            code, zh = line.rstrip('\n').split('\t')
            if code in EXTRA:
                rows[zh] = [EXTRA[code][language] for language in LANGUAGES]
                english_rows.append((code, EXTRA[code]['en']))
                continue
            entry = countries[ALIASES.get(code, code)]
            # The short everyday name where the standard gives one ("Bolivia", not "Bolivia, Plurinational
            # State of").
            english = entry.get('common_name', entry['name'])
            english_rows.append((code, english))
            names = []
            for language in LANGUAGES:
                catalog = catalogs[language]
                name = english
                if catalog:
                    # The catalog's own row, even where it reads as the English one ("Bolivia" in Spanish).
                    for source in ([entry['common_name']] if 'common_name' in entry else []) + [entry['name']]:
                        if catalog._catalog.get(source):
                            name = catalog._catalog[source]
                            break
                names.append(name)
            rows[zh] = names
    out = os.path.join(ROOT, 'assets', 'i18n', 'features', 'countries.json')
    with open(out, 'w', encoding='utf-8') as f:
        json.dump(rows, f, ensure_ascii=False, indent=2)
        f.write('\n')
    print(f'{len(rows)} countries written to {out}')
    english_out = os.path.join(ROOT, 'assets', 'countries', 'country_names_en.tsv')
    with open(english_out, 'w', encoding='utf-8') as f:
        f.write('# English short name of every code of country_names_zh.tsv (iso-codes). code<TAB>name\n')
        for code, name in english_rows:
            f.write(f'{code}\t{name}\n')
    print(f'{len(english_rows)} English names written to {english_out}')


if __name__ == '__main__':
    main()
