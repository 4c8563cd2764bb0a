#pragma once

#include "client/core/mihomo/state/mihomo_state.h"
#include "client/core/state/provider_container.h"
#include "client/ui/toolbar/app_glyphs.h"

#include <QColor>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace vesk {

class ConnectionTicker;
class DashboardVmNotifier;
class NodesNotifier;
class SubscriptionsNotifier;

class CountryFlag;
class OverflowTooltipText;

// One entry of the navigation list: a router location, its label (resolved for a widget's language) and
// its icon.
struct NavEntry {
    QString route;
    std::function<QString(const QWidget *)> label;
    AppGlyph icon;
};

// One navigation section: its title and its entries.
struct NavSection {
    std::function<QString(const QWidget *)> title;
    QList<NavEntry> entries;
};

// The navigation list in its order: General, Advanced, Monitor, App.
const QList<NavSection> &sidebarSections();

// The small dot of the status card in the status colour with a glow of the same colour; its opacity runs
// from 1.0 to 0.4 and back (1800 ms each way) while it is shown.
class SidebarPulsingDot : public QWidget {
    Q_OBJECT
public:
    explicit SidebarPulsingDot(QWidget *parent = nullptr);
    void setColor(const QColor &color);
    QColor color() const { return m_color; }
    bool isPulsing() const { return m_pulse.state() == QAbstractAnimation::Running; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    qreal m_opacity = 1.0;
    QVariantAnimation m_pulse;
    QPixmap m_face; // the dot and glow at full opacity
    QColor m_faceColor;
};

// The connection status card ("sidebar-home-card"); a tap anywhere on it, or Enter or Space while it has the
// focus, asks to go home.
class SidebarStatusCard : public QWidget {
    Q_OBJECT
public:
    // Shows the dashboard view model; rebuilt on each of its changes and on each tick of the one-second ticker.
    SidebarStatusCard(
        std::shared_ptr<DashboardVmNotifier> vm, std::shared_ptr<ConnectionTicker> ticker, QWidget *parent = nullptr);

    // The label of a status in the card's language.
    static QString statusLabel(const QWidget *context, MihomoStatus status);
    static QColor statusColor(MihomoStatus status);

    QString statusText() const;
    QString headline() const;
    QString lastLine() const;
    // The font of the last line: monospace, or the UI font for scripts the monospace face does not write.
    QFont lastLineFont() const;
    SidebarPulsingDot *dot() const { return m_dot; }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Gives the last rows one height in every state, so that the navigation under the card stays put.
    void keepHeight();
    void rebuild();

    std::shared_ptr<DashboardVmNotifier> m_vm;
    std::shared_ptr<ConnectionTicker> m_ticker;
    MihomoStatus m_status = MihomoStatus::disconnected;
    SidebarPulsingDot *m_dot;
    OverflowTooltipText *m_label;
    QLabel *m_headline;
    QWidget *m_sourceRow;
    CountryFlag *m_flag;
    QWidget *m_groupMark;
    OverflowTooltipText *m_sourceName;
    QWidget *m_durationRow;
    QWidget *m_clock;
    QLabel *m_lastLine;
    // The card redraws once a second, as the connection ticker does.
};

// One item of the navigation list ("sidebar-nav-<route without the slash>"): icon and label; the active one
// in `accentLight` at weight 600 on `accentTint` (the fill change fades over 200 ms). It takes the keyboard
// focus: Enter or Space opens its page, the Up and Down arrows move to the item above or below.
class SidebarNavItem : public QWidget {
    Q_OBJECT
public:
    SidebarNavItem(NavEntry entry, QWidget *parent = nullptr);

    const QString &route() const { return m_entry.route; }
    bool isActive() const { return m_active; }
    void setActive(bool active);
    QString label() const { return m_label; }
    // Whether the label is drawn whole (on one or two lines, not cut with an ellipsis) at the item's width.
    bool labelFits() const;

Q_SIGNALS:
    void clicked(const QString &route);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void retranslate();
    // The room of the label beside the icon.
    int textWidth() const;
    // The label's font: 12 px, or down to 10 px where a long word would not fit the column otherwise.
    QFont labelFont() const;
    // The label as drawn: one line, or two where it is too long for one even at 10 px (the second cut with an
    // ellipsis only when two do not hold it).
    QStringList labelLines() const;
    void updateTooltip();

    NavEntry m_entry;
    QString m_label;
    bool m_active = false;
    bool m_hovered = false;
    qreal m_activeAmount = 0;
    QVariantAnimation m_fade;
};

// The entry that invites a user without nodes and subscriptions to import free ones
// ("sidebar-free-import-prompt"); it pulses between 0.72 and 1.0 opacity while shown. A tap opens the
// import-subscription dialog on its free tab, as Enter or Space does while it has the focus.
class SidebarFreeImportItem : public QWidget {
    Q_OBJECT
public:
    explicit SidebarFreeImportItem(QWidget *parent = nullptr);
    QString text() const { return m_text; }
    // The lines drawn at the entry's width: at most two, the font stepping down by up to two pixels before the
    // second line is cut.
    QStringList shownLines() const;
    qreal opacity() const { return m_opacity; }
    bool isPulsing() const { return m_pulse.state() == QAbstractAnimation::Running; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

signals:
    // A tap on the entry.
    void importRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QString m_text;
    qreal m_opacity = 1.0;
    QVariantAnimation m_pulse;
    QPixmap m_face; // the entry at full opacity, for its size, text and font
};

// The navigation column on the left of the shell, exactly 150 pixels wide: the status card (a tap goes home),
// the scrolling navigation list (no scroll bar) with the free-import entry after its last item, and the
// network-sharing footer. Navigation goes through navigationRequested; the builder passes it to the router.
// GUI thread only.
class Sidebar : public QWidget {
    Q_OBJECT
public:
    Sidebar(ProviderContainer &container, const QString &location, QWidget *parent = nullptr);

    QString location() const { return m_location; }
    // Marks the item whose route equals `location` as active (none when no item names it).
    void setLocation(const QString &location);

    SidebarStatusCard *statusCard() const { return m_card; }
    QList<SidebarNavItem *> items() const { return m_items; }
    SidebarFreeImportItem *freeImportItem() const { return m_freeImport; }

    static constexpr int kWidth = 150;

Q_SIGNALS:
    void navigationRequested(const QString &location);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateFreeImport();

    QString m_location;
    std::shared_ptr<NodesNotifier> m_nodes;
    std::shared_ptr<SubscriptionsNotifier> m_subscriptions;
    SidebarStatusCard *m_card;
    QList<SidebarNavItem *> m_items;
    SidebarFreeImportItem *m_freeImport;
};

} // namespace vesk
