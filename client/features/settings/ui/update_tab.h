#pragma once

#include "client/core/mihomo/geo_data_update_service.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace vesk {

class AppStorage;
class AppUpdateFrontEnd;
class ProviderContainer;
class SettingRow;

// A byte count as the rule-data messages show it: "<n/1024> KB" below 1 MiB, "<n/1048576> MB" from there,
// one decimal each.
QString formatDataFileSize(qint64 bytes);

// The update section: "Automatic updates" ("settings-auto-check-update", "settings-auto-download-update"),
// "GeoIP / GeoSite data" (row "settings-geo-data") and "Vesk client" (row "settings-app-update"). Each check
// runs at most once at a time from here. GUI thread only.
class UpdateTab : public QWidget {
    Q_OBJECT
public:
    explicit UpdateTab(ProviderContainer &container, QWidget *parent = nullptr);

    bool isCheckingGeoData() const { return m_checkingGeo; }
    bool isCheckingApp() const { return m_checkingApp; }

private:
    QCoro::Task<> checkGeoDataUpdates();
    QCoro::Task<> checkAppUpdate();
    void refreshRows();

    QPointer<ProviderContainer> m_container;
    std::shared_ptr<AppStorage> m_storage;
    bool m_checkingGeo = false;
    bool m_checkingApp = false;
    SettingRow *m_geoRow;
    SettingRow *m_appRow;
};

// The rule-data installation's progress ("geo-data-update-dialog"): title, a bar while it runs, one line of
// file and percentage, the failure in red, and "Close" ("geo-data-update-close") once it ended.
class GeoDataUpdateDialog : public QWidget {
    Q_OBJECT
public:
    GeoDataUpdateDialog(
        std::shared_ptr<GeoDataUpdateService> service, GeoDataUpdateCheck check, QWidget *parent = nullptr);

    // Opens it over the window of `context` (a click outside does not close it); completes once closed.
    static QCoro::Task<> show(
        QWidget *context, std::shared_ptr<GeoDataUpdateService> service, GeoDataUpdateCheck check);

    bool isFinished() const { return m_finished; }
    QString titleText() const;
    QString lineText() const;
    QPushButton *closeButton() const { return m_close; }
    QProgressBar *progressBar() const { return m_bar; }

private:
    QCoro::Task<> install(GeoDataUpdateCheck check);
    void showStatus(const GeoDataUpdateStatus &status);
    bool failed() const;

    std::shared_ptr<GeoDataUpdateService> m_service;
    GeoDataUpdateStatus m_status;
    bool m_finished = false;
    QLabel *m_title;
    QProgressBar *m_bar;
    QLabel *m_line;
    QPushButton *m_close;
};

} // namespace vesk
