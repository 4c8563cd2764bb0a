#pragma once

#include <QWidget>

namespace vesk {

// The card of an in-window dialog: the surface colour, radius 12, a hairline border.
class DialogCard : public QWidget {
    Q_OBJECT
public:
    explicit DialogCard(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace vesk
