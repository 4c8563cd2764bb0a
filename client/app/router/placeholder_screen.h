#pragma once

#include "client/core/i18n/app_i18n.h"

#include <QWidget>

class QLabel;

namespace vesk {

// A page that shows one text, centred on the canvas in the theme's body style; the text follows the page's
// language. GUI thread only.
class PlaceholderScreen : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderScreen(TextPair message, QWidget *parent = nullptr);

    QString message() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void retranslate();

    TextPair m_message;
    QLabel *m_label;
};

} // namespace vesk
