/*
 * Turns the stored language choice into a language code and keeps it current: the notifier
 * computes the code at construction and again when the settings box reports a change of the key
 * "locale", then tells its listeners.
 */
#include "client/core/language/app_language.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"

#include <QLocale>

namespace vesk {

QString resolveAppLanguage(const AppStorage &storage)
{
    const QString choice = storage.locale();
    if (choice == QLatin1String("system")) {
        return AppI18n::fromPlatformLocale(QLocale::system());
    }
    return AppI18n::normalize(choice);
}

// This first evaluation has no catch around it: a stored value of the wrong type throws out of the
// constructor, as there is no last good language yet.
AppLanguageNotifier::AppLanguageNotifier(std::shared_ptr<AppStorage> storage)
    : m_storage(std::move(storage))
    , m_language(resolveAppLanguage(*m_storage))
{
    connect(&m_storage->box(), &Box::changed, this, [this](const QString &key) {
        if (key != QLatin1String("locale")) {
            return;
        }
        try {
            m_language = resolveAppLanguage(*m_storage);
        } catch (const AppException &) {
            // A value of the wrong type keeps the last good language; the next write corrects it.
            return;
        }
        Q_EMIT changed();
    });
}

const Provider<AppLanguageNotifier> appLanguageProvider{
    "appLanguage", [](ProviderContainer &container) {
        return std::make_shared<AppLanguageNotifier>(container.read(appStorageProvider));
    }};

} // namespace vesk
