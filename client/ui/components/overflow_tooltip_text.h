#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

namespace vesk {

// A text that is cut with an ellipsis when its space is too small, and then shows its whole content (or
// `message`) as a tooltip. The tooltip is decided at every layout: widening the text until it fits removes
// the tooltip again. With `alwaysShowTooltip` the tooltip is there even when the text fits. Rich text is
// shown without a tooltip. Draws with the widget's font and layout direction. GUI thread only.
class OverflowTooltipText : public QWidget {
    Q_OBJECT
public:
    explicit OverflowTooltipText(QWidget *parent = nullptr);
    explicit OverflowTooltipText(const QString &text, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);

    // Qt::RichText shows `text` as rich content (never cut, no tooltip); anything else is plain text.
    void setTextFormat(Qt::TextFormat format);

    std::optional<QString> message() const { return m_message; }
    void setMessage(const std::optional<QString> &message);

    bool alwaysShowTooltip() const { return m_alwaysShowTooltip; }
    void setAlwaysShowTooltip(bool on);

    // The most lines the text may take (at least 1; 1 by default).
    int maxLines() const { return m_maxLines; }
    void setMaxLines(int lines);

    // The text colour; the palette's window text when unset.
    void setColor(const QColor &color);
    void setAlignment(Qt::Alignment alignment);

    // Whether the plain text needs more room than it has at the current width.
    bool isCut() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct Lines {
        QStringList visible; // the lines to draw, the last one elided when cut
        bool cut = false;
        int needed = 0; // lines the whole text takes at that width
    };
    Lines layoutLines(int width) const;
    void relayout();

    QString m_text;
    std::optional<QString> m_message;
    bool m_alwaysShowTooltip = false;
    bool m_rich = false;
    int m_maxLines = 1;
    QColor m_color;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
    bool m_cut = false;
    // Set while the text changed off screen: it is laid out when the label shows.
    bool m_relayoutPending = false;
};

} // namespace vesk
