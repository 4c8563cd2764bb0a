#include "client/core/i18n/toolkit_translations.h"

#include "client/core/i18n/app_i18n.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace vesk {

namespace {

// The one installed catalogue, owned by the application object, and its language.
struct ToolkitCatalogue {
    QPointer<QTranslator> translator;
    QString language;
};

ToolkitCatalogue &toolkitCatalogue()
{
    static ToolkitCatalogue catalogue;
    return catalogue;
}

} // namespace

bool installToolkitTranslations(const QString &language)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        return false;
    }
    const QString code = AppI18n::normalize(language);
    ToolkitCatalogue &installed = toolkitCatalogue();
    if (installed.translator && installed.language == code) {
        return true;
    }
    auto *next = new QTranslator(application);
    // Qt's own folder first (the package's qt.conf names its "translations"), then "translations" beside the
    // program, where the Windows package and build lay them out: Qt built for Windows ships no catalogues of
    // its own. In each, the locale's own names are tried first ("zh_CN" for Chinese, "pt_BR" for Portuguese),
    // then the bare language.
    const QString folders[] = { QLibraryInfo::path(QLibraryInfo::TranslationsPath),
        QCoreApplication::applicationDirPath() + QStringLiteral("/translations") };
    bool loaded = false;
    for (const QString &folder : folders) {
        loaded = next->load(AppI18n::localeFor(code), QStringLiteral("qtbase"), QStringLiteral("_"), folder);
        if (loaded) {
            break;
        }
    }
    if (installed.translator) {
        QCoreApplication::removeTranslator(installed.translator);
        delete installed.translator;
    }
    installed.language.clear();
    if (!loaded) {
        delete next;
        return false;
    }
    QCoreApplication::installTranslator(next);
    installed.translator = next;
    installed.language = code;
    return true;
}

} // namespace vesk
