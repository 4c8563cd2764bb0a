#pragma once
// A widget drawn as the app draws it: the theme's palette and style sheet for the scope's lifetime, and the test
// program's own look back afterwards.

#include "client/ui/theme/app_theme.h"

#include <QApplication>
#include <QPalette>
#include <QString>

namespace vesk::test {

class AppLook {
public:
    AppLook()
        : m_sheet(qApp->styleSheet())
        , m_palette(QApplication::palette())
    {
        AppTheme::apply(*qApp);
    }
    ~AppLook()
    {
        qApp->setStyleSheet(m_sheet);
        QApplication::setPalette(m_palette);
    }
    AppLook(const AppLook &) = delete;
    AppLook &operator=(const AppLook &) = delete;

private:
    QString m_sheet;
    QPalette m_palette;
};

} // namespace vesk::test
