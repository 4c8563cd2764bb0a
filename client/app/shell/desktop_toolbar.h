#pragma once

#include <QList>
#include <QWidget>

namespace vesk {

class FeatureHelpButton;
class OverflowTooltipText;

// The header every page puts at its top: 50 pixels high with a hairline along its bottom; the title (one
// line, cut with an ellipsis) followed by the optional help button on the left, the actions in their order
// at the right end. A long title never pushes the actions out of view. GUI thread only.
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

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    OverflowTooltipText *m_title;
    FeatureHelpButton *m_help;
    QList<QWidget *> m_actions;
};

} // namespace vesk
