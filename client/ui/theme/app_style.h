#pragma once

#include <QProxyStyle>

namespace vesk {

// The theme's behaviour on top of the Fusion style: tooltips appear after the pointer rests 400 ms, and
// buttons and other clickable controls show the click cursor; Enter presses a focused button as Space
// does.
class AppStyle : public QProxyStyle {
    Q_OBJECT
public:
    AppStyle();

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
        QStyleHintReturn *returnData = nullptr) const override;
    void polish(QWidget *widget) override;
    using QProxyStyle::polish;
    void unpolish(QWidget *widget) override;
    using QProxyStyle::unpolish;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace vesk
