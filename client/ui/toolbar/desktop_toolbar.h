#pragma once

#include <QList>
#include <QWidget>

namespace vesk {

class FeatureHelpButton;
class OverflowTooltipText;

// The header every page puts at its top: 50 pixels high with a hairline along its bottom; the title (one
// line, cut with an ellipsis) followed by the optional help button on the left, the actions in their order
// at the right end. A long title never pushes the actions out of view. When the whole title and the labelled
// actions do not fit side by side (long words, a narrow window), the toolbar buttons that have an icon show
// only the icon, with their label as tooltip, before the title is cut. GUI thread only.
class DesktopToolbar : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of `help` and of every action widget.
    DesktopToolbar(const QString &title, FeatureHelpButton *help = nullptr, QList<QWidget *> actions = {},
        QWidget *parent = nullptr);

    QString title() const;
    void setTitle(const QString &title);
    FeatureHelpButton *helpButton() const { return m_help; }
    const QList<QWidget *> &actions() const { return m_actions; }

    static constexpr int kHeight = 50;

    // Whether the icon buttons show their icon only now.
    bool actionsCompact() const { return m_compact; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    void fitActions();

    bool m_compact = false;
    OverflowTooltipText *m_title;
    FeatureHelpButton *m_help;
    QList<QWidget *> m_actions;
};

} // namespace vesk
