#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

class QAbstractButton;

namespace vesk {

// A circular progress indicator of indeterminate length: a 270° arc, inset by its stroke, that turns only
// while shown. The default is the page-sized indicator in the palette's highlight colour; smaller ones (in a
// button, in place of an icon) give their diameter, stroke and colour.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget *parent = nullptr);
    // An invalid `color` follows the palette's highlight.
    BusyIndicator(int diameter, qreal stroke, QColor color, QWidget *parent = nullptr);
    QSize sizeHint() const override { return { m_diameter, m_diameter }; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_diameter;
    qreal m_stroke;
    QColor m_color;
    QTimer m_timer;
    int m_angle = 0;
};

// A hidden white indicator of `diameter` centred over `button` (shown in place of its text while it works).
BusyIndicator *addButtonBusyIndicator(QAbstractButton *button, int diameter = 16);

} // namespace vesk
