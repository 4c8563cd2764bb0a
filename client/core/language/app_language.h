#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider_container.h"

#include <QString>

namespace vesk {

class AppStorage;

// The UI language code from the stored choice: "system" (or nothing stored) follows the platform locale,
// any other value is normalised. Fails with a type error when "locale" holds something other than a text.
QString resolveAppLanguage(const AppStorage &storage);

// The current UI language; re-evaluated on every change of the settings key "locale" (and notified even
// when the code stays the same). Lives as long as the container.
class AppLanguageNotifier : public Notifier {
    Q_OBJECT
public:
    explicit AppLanguageNotifier(std::shared_ptr<AppStorage> storage);
    const QString &language() const { return m_language; }

private:
    std::shared_ptr<AppStorage> m_storage;
    QString m_language;
};

extern const Provider<AppLanguageNotifier> appLanguageProvider;

} // namespace vesk
