#pragma once

#include <QAbstractButton>

class QVariantAnimation;

namespace vesk {

// A pill-shaped choice of the connections page's route filter: "<name> (<count>)". The chosen chip has a
// blue border, blue text and a light blue fill; the others a faint border and grey text. The look changes
// over 200 ms. GUI thread only.
class RouteChip : public QAbstractButton {
    Q_OBJECT
public:
    explicit RouteChip(QWidget *parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_selected = false;
    qreal m_blend = 0; // 0 plain, 1 chosen
    QVariantAnimation *m_animation;
};

} // namespace vesk
