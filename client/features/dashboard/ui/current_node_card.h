#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <functional>

class QLabel;

namespace vesk {
class CountryFlag;
class OverflowTooltipText;
class ProviderContainer;
}

namespace vesk::dashboard {

class GlyphView;
class IconTextButton;

// One exit or front-proxy line: a 40 × 40 tile with the country flag (or the node-group mark), then the
// caption, the title and the subtitle, each on one line.
class OutletRow : public QWidget {
    Q_OBJECT
public:
    explicit OutletRow(QWidget *parent = nullptr);
    void set(const QString &label, const QString &title, const QString &subtitle, const QString &country, bool isGroup);
    QString label() const;
    QString title() const;
    QString subtitle() const;
    bool isGroup() const { return m_isGroup; }
    CountryFlag *flag() const { return m_flag; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_isGroup = false;
    CountryFlag *m_flag;
    GlyphView *m_groupMark;
    OverflowTooltipText *m_label;
    OverflowTooltipText *m_title;
    OverflowTooltipText *m_subtitle;
};

// The policy slot ("dashboard-policy-button"): the caption and the policy name in blue, with a tooltip
// only when the name does not fit on one line.
class PolicyButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PolicyButton(QWidget *parent = nullptr);
    void setTexts(const QString &caption, const QString &name);
    QString name() const { return m_name; }
    bool nameIsCut() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refreshTooltip();

    QString m_caption;
    QString m_name;
};

// The current outlet strip: the exit (and front proxy) with its switch buttons, the policy slot, and the
// connect card in the right-hand slot. Everything shown comes from the dashboard view model; every button
// runs an action of the page. GUI thread only.
class CurrentNodeCard : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onSwitchNode;
        std::function<void()> onSwitchSubscription;
        std::function<void()> onSwitchGroup;
        std::function<void()> onSwitchFrontProxy;
        std::function<void()> onSwitchPolicy;
    };

    CurrentNodeCard(ProviderContainer &container, Actions actions, QWidget *connectCard, QWidget *parent = nullptr);

    bool buttonsCompact() const { return m_compact; }
    QString headerText() const;
    OutletRow *exitRow() const { return m_exit; }
    OutletRow *frontRow() const { return m_front; }
    PolicyButton *policyButton() const { return m_policy; }
    IconTextButton *switchButton(int index) const { return m_buttons[index]; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    void applyCompact();

    ProviderContainer *m_container;
    Actions m_actions;
    bool m_compact = false;
    OverflowTooltipText *m_header;
    IconTextButton *m_buttons[4];
    OutletRow *m_front;
    QWidget *m_frontDivider;
    OutletRow *m_exit;
    PolicyButton *m_policy;
    QWidget *m_connectSlot;
};

} // namespace vesk::dashboard
