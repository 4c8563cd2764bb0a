#pragma once

#include "client/features/dashboard/ui/dashboard_format.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace vesk {
class BusyIndicator;
class ProviderContainer;
class Notifier;
} // namespace vesk

namespace vesk::dashboard {

class IconTextButton;

// The connect card's one big button ("dashboard-connect-action"): a white glyph (a spinner while busy)
// and a white 20 px label that shrinks to fit, on a flat rounded fill in the action's colour (half
// opacity while disabled). GUI thread only.
class HeroActionButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit HeroActionButton(QWidget *parent = nullptr);

    // The action, its label in the page's language, and the operation a press runs (empty: disabled).
    void setAction(const HeroAction &action, const QString &label, std::function<void()> run);
    const HeroAction &action() const { return m_action; }
    QColor fillColor() const;
    // The label's pixel size after shrinking to the current width.
    qreal labelPixelSize() const;

    QSize sizeHint() const override { return { 160, 56 }; }
    QSize minimumSizeHint() const override { return { 80, 40 }; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeSpinner();

    HeroAction m_action;
    std::function<void()> m_run;
    BusyIndicator *m_spinner;
};

// The connect card: the action button for the core status, or — while a subscription connect of any
// subscription runs — a cancel button ("subscription-connection-cancel") with the progress text that runs
// `onDisconnect`. Watches the dashboard view model, the group preflight flag and the subscription-connect
// progress. GUI thread only.
class HeroCard : public QWidget {
    Q_OBJECT
public:
    HeroCard(ProviderContainer &container, std::function<void()> onConnect, std::function<void()> onReconnect,
        std::function<void()> onDisconnect, QWidget *parent = nullptr);

    HeroActionButton *actionButton() const { return m_action; }
    IconTextButton *cancelButton() const { return m_cancel; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuild();

    ProviderContainer *m_container;
    std::function<void()> m_onConnect;
    std::function<void()> m_onReconnect;
    std::function<void()> m_onDisconnect;
    HeroActionButton *m_action;
    IconTextButton *m_cancel;
};

} // namespace vesk::dashboard
