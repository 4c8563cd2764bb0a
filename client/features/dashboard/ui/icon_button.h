#pragma once

#include <QAbstractButton>
#include <QColor>

#include <functional>

class QHBoxLayout;

namespace vesk {
class BusyIndicator;
class OverflowTooltipText;
} // namespace vesk

namespace vesk::dashboard {

class GlyphView;

// The dashboard's small outlined button: a glyph (or a spinner while busy), then an optional label that
// is cut with an ellipsis after `maxLines` lines. Without an action it is disabled and drawn at half
// opacity. The tooltip is the owner's. GUI thread only.
class IconTextButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QColor border;
        QColor fill = Qt::transparent;
        QColor content;
        int radius = 8;
        int glyphSize = 12;
        int spinnerSize = 12;
        int labelPixelSize = 12;
        int maxLines = 1;
        QMargins padding { 8, 4, 8, 4 };
        int minSide = 26;
    };

    explicit IconTextButton(const Look &look, QWidget *parent = nullptr);

    void setLook(const Look &look);
    void setGlyph(const QString &name);
    void setLabel(const QString &label);
    QString label() const;
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }
    // An empty action disables the button.
    void setAction(std::function<void()> action);

    OverflowTooltipText *labelView() const { return m_label; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

    // The glyph's and label's colour: the look's content, grey while disabled (also after a new glyph).
    QColor contentColor() const;

private:
    void refreshLook();

    Look m_look;
    QString m_glyphName;
    bool m_busy = false;
    std::function<void()> m_action;
    QHBoxLayout *m_row;
    GlyphView *m_glyph;
    BusyIndicator *m_spinner;
    OverflowTooltipText *m_label;
};

} // namespace vesk::dashboard
