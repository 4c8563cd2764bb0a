#include "client/app/placeholders/placeholder_pages.h"
#include "client/app/window/app_assets.h"
#include "client/core/errors/app_exception.h"
#include "tests/support/run_task.h"

#include <QAction>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(PendingPageTest, EveryPageHasItsToolbarTitle)
{
    PendingPage page(QStringLiteral("page-later"), [](const QWidget *) { return QStringLiteral("Later"); });
    EXPECT_EQ(page.title(), QStringLiteral("Later"));
    EXPECT_EQ(page.note(), QStringLiteral("Coming soon"));
}

} // namespace
} // namespace vesk
