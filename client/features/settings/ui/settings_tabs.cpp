/*
 * Builds the language, network and about tabs as cards of rows, and connects each control to what
 * it changes. Switches, the port field and the language list start from values in AppStorage and
 * write back through coroutines, which hold the storage by shared pointer and reach widgets
 * through guarded pointers, because a tab can be deleted while a write is pending. The kill switch
 * is the exception: its value is read from storage but changed through the connection controller.
 * Links go through one replaceable launcher shared by the whole process.
 */
#include "client/features/settings/ui/settings_tabs.h"

#include "client/core/api/makers_site.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/settings/ui/network_sharing_card.h"
#include "client/features/settings/ui/setting_rows.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace vesk {

namespace {

// The makers' addresses shown in the about card.
const QString kXProfile = QStringLiteral("https://x.com/vesk_online");
const QString kTelegramGroup = QStringLiteral("https://t.me/vesk_online");
const QString kContactEmail = QStringLiteral("support@vesk.online");

// Returns a reference to a static local, so setUrlLauncher can assign through it and later calls
// to open use the new launcher. The default is put in place on the first call.
UrlLauncher &urlLauncher()
{
    static UrlLauncher launcher = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    return launcher;
}

// No margins, because the page's content column already adds them. The spacing of 16 equals that
// column's, so cards inside a tab stand as far apart as the tabs do.
QVBoxLayout *sectionColumn(QWidget *owner)
{
    auto *column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    return column;
}

QLabel *openIcon()
{
    auto *icon = new QLabel;
    icon->setPixmap(AppIcons::pixmap(
        QStringLiteral("external-link"), AppPalette::color(AppPalette::textSecondary), 16, icon->devicePixelRatioF()));
    // Lets a click on the icon fall through to the row, whose tap action opens the link; otherwise
    // the icon would be a dead spot.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    return icon;
}

} // namespace

// An empty launcher restores the system default, so the stored function can be called without a
// check.
void setUrlLauncher(UrlLauncher launcher)
{
    urlLauncher() = launcher ? std::move(launcher) : [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

QString languageOptionLabel(
    const QString &code, const QString &nativeName, const QString &englishName, const QString &uiLanguage)
{
    // With the UI in "en", code "de" gives "Deutsch / German", while code "en" gives just its
    // native name because it equals the UI language. With the UI in "zh" both show the native name
    // alone.
    if (uiLanguage == QStringLiteral("zh") || uiLanguage == code) {
        return nativeName;
    }
    return nativeName + QStringLiteral(" / ") + englishName;
}

// ---- AccountTab

AccountTab::AccountTab(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_storage(container.read(appStorageProvider))
    , m_language(new DesktopDropdown<QString>)
{
    auto *column = sectionColumn(this);
    auto *card = new SettingSection({ QStringLiteral("Language & Interface"), QStringLiteral("语言与界面") });
    card->setObjectName(QStringLiteral("settings-section-language"));

    m_language->setObjectName(QStringLiteral("settings-language"));
    m_language->setFixedWidth(180);
    DropdownDecoration decoration;
    decoration.contentPadding = QMargins(10, 6, 10, 6);
    m_language->setDecoration(decoration);
    QFont font = AppTheme::dark().textStyle(TextRole::itemText).font;
    m_language->setTextFont(font);
    card->addRow(new SettingRow({ QStringLiteral("Display language"), QStringLiteral("显示语言") },
        TextPair { QStringLiteral("Applied to the desktop interface immediately"),
            QStringLiteral("切换后立即应用到桌面界面") },
        m_language));

    // The switch action captures this copy rather than the tab, so storing does not depend on the
    // tab still existing.
    std::shared_ptr<AppStorage> storage = m_storage;
    auto *closeToTray = settingsSwitch(storage->closeToTray(), [storage](bool value) -> QCoro::Task<> {
        QCoro::Task<> storing = storage->setCloseToTray(value);
        co_await std::move(storing);
    });
    closeToTray->setObjectName(QStringLiteral("settings-close-to-tray"));
    card->addRow(new SettingRow({ QStringLiteral("Close to tray"), QStringLiteral("关闭到托盘") },
        TextPair {
            QStringLiteral("Keep Vesk running in the system tray"), QStringLiteral("关闭主窗口后继续在系统托盘运行") },
        closeToTray));
    column->addWidget(card);
    rebuildLanguages();
}

// Replaces options, selection and callback together. It runs at construction, on a language change
// and after each attempt to store a choice, so the list follows both the UI language and the
// stored value.
void AccountTab::rebuildLanguages()
{
    const QString ui = DesktopLocaleScope::of(this);
    std::vector<DesktopDropdownOption<QString>> options;
    // "system" is a marker, not a language code. The same string is the fallback for an unreadable
    // setting and the value compared below, so the three must stay equal.
    options.push_back({ QStringLiteral("system"),
        vesk::tr(this, QStringLiteral("System default"), QStringLiteral("跟随系统")), std::nullopt, true });
    for (const AppLanguage &language : AppI18n::availableLanguages()) {
        options.push_back({ language.code,
            languageOptionLabel(language.code, language.nativeName, language.englishName, ui), std::nullopt, true });
    }
    QString stored = QStringLiteral("system");
    try {
        stored = m_storage->locale();
    } catch (const std::exception &) {
        // A damaged value reads as the default.
    }
    // The marker skips normalize so that it still matches the first option; other stored values
    // pass through it before being used as the selection.
    const QString selected = stored == QStringLiteral("system") ? stored : AppI18n::normalize(stored);
    std::shared_ptr<AppStorage> storage = m_storage;
    QPointer<AccountTab> self(this);
    m_language->rebuild(selected, std::move(options), [storage, self](const QString &value) {
        // An empty choice stores nothing and leaves the list as it is.
        if (value.isEmpty()) {
            return;
        }
        // A coroutine keeps copies of its parameters but not of its lambda's captures. This local
        // lambda is gone once the callback returns, and rebuildLanguages replaces the callback
        // itself, so everything needed after the await is passed as a parameter.
        auto store
            = [](std::shared_ptr<AppStorage> storage, QPointer<AccountTab> self, QString value) -> QCoro::Task<> {
            try {
                QCoro::Task<> storing = storage->setLocale(value);
                co_await std::move(storing);
            } catch (...) {
                // The write may end after the tab is deleted; then there is no widget left to show
                // the failure on, and it is dropped.
                if (self) {
                    showSnackBar(self, settingsFailureText(std::current_exception()));
                }
            }
            // Runs after success and failure alike. After a failed write the selection is read
            // from storage again, so the list does not keep showing a choice that was not saved.
            if (self) {
                self->rebuildLanguages();
            }
        };
        // Nobody awaits this task, which is why the coroutine handles its own exceptions.
        store(storage, self, value);
    });
}

void AccountTab::changeEvent(QEvent *event)
{
    // The "System default" label and the choice between one and two names depend on the UI
    // language, so the options have to be built again.
    if (event->type() == QEvent::LanguageChange) {
        rebuildLanguages();
    }
    QWidget::changeEvent(event);
}

// ---- NetworkTab

NetworkTab::NetworkTab(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
{
    auto *column = sectionColumn(this);
    column->addWidget(new NetworkSharingSettings(container));

    std::shared_ptr<AppStorage> storage = container.read(appStorageProvider);
    // The action keeps a guarded pointer because the container may be deleted or disposed before
    // the switch is used.
    QPointer<ProviderContainer> scope(&container);
    auto *security = new SettingSection({ QStringLiteral("Security"), QStringLiteral("安全") });
    security->setObjectName(QStringLiteral("settings-section-security"));
    auto *killSwitch = settingsSwitch(storage->killSwitch(), [scope](bool value) -> QCoro::Task<> {
        // Without a usable container the action ends normally: nothing is changed and no failure
        // is shown.
        if (!scope || scope->isDisposed()) {
            co_return;
        }
        // Read when the switch is used, not when the page is built. The local shared pointer keeps
        // the controller alive until the change has finished.
        std::shared_ptr<DesktopConnectionController> controller = scope->read(desktopConnectionControllerProvider);
        QCoro::Task<> applying = controller->setKillSwitchEnabled(value);
        co_await std::move(applying);
    });
    killSwitch->setObjectName(QStringLiteral("settings-kill-switch"));
    security->addRow(new SettingRow({ QStringLiteral("Kill switch"), QStringLiteral("断网保护") },
        TextPair { QStringLiteral("Block traffic bypassing the proxy core during a connection and keep protection on "
                                  "failure. LAN and authorized sharing remain available. Disconnecting or quitting "
                                  "releases protection. Administrator permission required."),
            QStringLiteral(
                "连接期间阻止应用绕过代理内核，异常时保持拦截；局域网和已授权共享仍可用，主动断开或退出后解除。"
                "需要管理员权限。") },
        killSwitch));
    column->addWidget(security);

    auto *ports = new SettingSection({ QStringLiteral("Mihomo ports"), QStringLiteral("mihomo 端口") });
    ports->setObjectName(QStringLiteral("settings-section-ports"));
    // PortRow calls the store action only with a number in 1..65535, so the range is not checked
    // again here.
    auto *port = new PortRow({ QStringLiteral("Mixed proxy port"), QStringLiteral("混合代理端口") },
        { QStringLiteral("Shared HTTP and SOCKS port (default: 7890)"),
            QStringLiteral("HTTP / SOCKS 共用端口（默认 7890）") },
        storage->mihomoMixedPort(), [storage](qint64 value) -> QCoro::Task<> {
            QCoro::Task<> storing = storage->setMihomoMixedPort(value);
            co_await std::move(storing);
        });
    // The name goes on the inner text field, not on the row around it.
    port->field()->setObjectName(QStringLiteral("settings-mixed-port"));
    ports->addRow(port);
    column->addWidget(ports);
}

// ---- AboutTab

AboutTab::AboutTab(QWidget *parent)
    : QWidget(parent)
{
    auto *column = sectionColumn(this);
    auto *card = new SettingSection({ QStringLiteral("About"), QStringLiteral("关于") });
    card->setObjectName(QStringLiteral("settings-section-about"));
    const QString version = QCoreApplication::applicationVersion();
    // The version is not translated, so both halves of the pair hold the same string.
    auto *title = new SettingRow({ QStringLiteral("Vesk"), QStringLiteral("Vesk") }, TextPair { version, version });
    title->setObjectName(QStringLiteral("settings-about-version"));
    card->addRow(title);

    struct Link {
        QString key;
        TextPair title;
        std::optional<TextPair> subtitle;
        // A function rather than a finished address: website links carry the UI language, which
        // may change after the card is built, so the address is worked out at the click.
        std::function<QUrl()> url;
    };
    const std::vector<Link> links {
        { QStringLiteral("website"), { QStringLiteral("Official website"), QStringLiteral("官方网站") }, std::nullopt,
            [this] { return websiteUrl(QStringLiteral("/")); } },
        { QStringLiteral("privacy"), { QStringLiteral("Privacy policy"), QStringLiteral("隐私政策") }, std::nullopt,
            [this] { return websiteUrl(QStringLiteral("/privacy/")); } },
        { QStringLiteral("terms"), { QStringLiteral("Terms of service"), QStringLiteral("服务条款") }, std::nullopt,
            [this] { return websiteUrl(QStringLiteral("/terms/")); } },
        { QStringLiteral("x"), { QStringLiteral("X"), QStringLiteral("X") }, std::nullopt,
            [] { return QUrl(kXProfile); } },
        { QStringLiteral("telegram"), { QStringLiteral("Telegram"), QStringLiteral("Telegram") }, std::nullopt,
            [] { return QUrl(kTelegramGroup); } },
        { QStringLiteral("email"), { QStringLiteral("Contact email"), QStringLiteral("联系邮箱") },
            TextPair { kContactEmail, kContactEmail }, [] { return QUrl(QStringLiteral("mailto:") + kContactEmail); } },
    };
    for (const Link &link : links) {
        // Copied because `links` ends with the constructor while the tap action lives on with the
        // row; a captured reference would dangle.
        const std::function<QUrl()> url = link.url;
        auto *row = new SettingRow(link.title, link.subtitle, openIcon(), [this, url] { open(url()); });
        row->setObjectName(QStringLiteral("settings-about-") + link.key);
        card->addRow(row);
    }
    column->addWidget(card);
}

// For path "/privacy/" in an "en" UI the result ends in "/privacy/?lang=en". The path must start
// with a slash, since a QUrl with a host and a relative path is invalid.
QUrl AboutTab::websiteUrl(const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(makersWebsiteHost());
    url.setPath(path);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("lang"), DesktopLocaleScope::of(this));
    url.setQuery(query);
    return url;
}

// A launcher that returns false and one that throws a std::exception end the same way, with one
// snack bar, so a click on a link does not fail silently.
void AboutTab::open(const QUrl &url)
{
    bool opened = false;
    try {
        opened = urlLauncher()(url);
    } catch (const std::exception &) {
        opened = false;
    }
    if (!opened) {
        showSnackBar(this, vesk::tr(this, QStringLiteral("Unable to open link"), QStringLiteral("无法打开链接")));
    }
}

} // namespace vesk
