#pragma once

#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/snack_bar.h"

#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace vesk::test {

// A shown English window whose content is a column the test fills with `add`; its snack bar (where the
// kit's controls report failures) is read with `snackBar`.
class ShownHostTest : public ::testing::Test {
protected:
    ShownHostTest()
    {
        m_window = std::make_unique<DesktopLocaleScope>(QStringLiteral("en"));
        m_window->resize(800, 500);
        m_host = new QWidget;
        new QVBoxLayout(m_host);
        m_window->setContent(m_host);
        m_window->show();
    }
    void add(QWidget *widget) { m_host->layout()->addWidget(widget); }
    QString snackBar() const { return currentSnackBarText(m_window.get()); }

    std::unique_ptr<DesktopLocaleScope> m_window;
    QWidget *m_host;
};

} // namespace vesk::test
