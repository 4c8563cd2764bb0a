#pragma once

#include <QWidget>

class QScrollArea;

namespace vesk {

class DesktopToolbar;
class ProviderContainer;

// The page at "/settings" ("page-settings"): the toolbar "Settings" and one scrolling column
// ("settings-scroll") of the six sections in their fixed order: language and interface, network, logs,
// startup, updates, about. Each section reads what it shows when the page is built. GUI thread only.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(ProviderContainer &container, QWidget *parent = nullptr);

    QScrollArea *scrollArea() const { return m_scroll; }
    // The six section views, top to bottom.
    QList<QWidget *> sections() const { return m_sections; }

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    DesktopToolbar *m_toolbar;
    QScrollArea *m_scroll;
    QList<QWidget *> m_sections;
};

} // namespace vesk
