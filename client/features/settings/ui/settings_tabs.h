#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace vesk {

class AppStorage;
class DesktopDropdownCore;
class PortRow;
class ProviderContainer;
class SettingRow;
class SettingSwitch;
template<typename T> class DesktopDropdown;

// Opens an address with the system's default application; false when it cannot. Tests replace it.
using UrlLauncher = std::function<bool(const QUrl &)>;
void setUrlLauncher(UrlLauncher launcher);

// The label of a language option in the UI language `uiLanguage`: the native name alone when the UI is
// Chinese or that language, otherwise "<native> / <English>".
QString languageOptionLabel(
    const QString &code, const QString &nativeName, const QString &englishName, const QString &uiLanguage);

// "Language & Interface": the display language ("settings-language") and close to tray
// ("settings-close-to-tray"). Reads the stored settings when built. GUI thread only.
class AccountTab : public QWidget {
    Q_OBJECT
public:
    explicit AccountTab(ProviderContainer &container, QWidget *parent = nullptr);

    DesktopDropdown<QString> *languageField() const { return m_language; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuildLanguages();

    std::shared_ptr<AppStorage> m_storage;
    DesktopDropdown<QString> *m_language;
};

// The network section: the local network sharing card, "Security" with the kill switch
// ("settings-kill-switch") and "Mihomo ports" with the mixed port ("settings-mixed-port").
class NetworkTab : public QWidget {
    Q_OBJECT
public:
    explicit NetworkTab(ProviderContainer &container, QWidget *parent = nullptr);
};

// "About": version and the makers' links ("settings-about-<name>"), each opened with the URL launcher.
class AboutTab : public QWidget {
    Q_OBJECT
public:
    explicit AboutTab(QWidget *parent = nullptr);

    // The website's address for `path` in the UI language of this view.
    QUrl websiteUrl(const QString &path) const;

private:
    void open(const QUrl &url);
};

} // namespace vesk
