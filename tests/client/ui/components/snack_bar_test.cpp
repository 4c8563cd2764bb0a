#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// The two widths: a short text gets a bar of its own size or one as wide as the window allows, both within
// 560 px and centred at the bottom; a new bar replaces the one shown.
TEST(SnackBar, ItsWidthFollowsTheFormAndANewBarReplacesTheOld)
{
    struct Case {
        SnackBarWidth width;
        int windowWidth;
        int expected; // -1: narrower than the window allows, at least 200
    };
    for (const Case &c : { Case { SnackBarWidth::FillWindow, 500, 500 - 48 },
             Case { SnackBarWidth::FillWindow, 900, 560 }, Case { SnackBarWidth::FitText, 900, -1 } }) {
        QWidget window;
        window.resize(c.windowWidth, 400);
        window.show();
        showSnackBar(&window, QStringLiteral("first"), c.width);
        showSnackBar(&window, QStringLiteral("Saved"), c.width);
        EXPECT_EQ(currentSnackBarText(&window), QStringLiteral("Saved"));
        QList<QFrame *> bars = window.findChildren<QFrame *>(QStringLiteral("snack-bar"), Qt::FindDirectChildrenOnly);
        ASSERT_EQ(bars.size(), 1);
        const QRect bar = bars.front()->geometry();
        if (c.expected >= 0) {
            EXPECT_EQ(bar.width(), c.expected) << c.windowWidth;
        } else {
            EXPECT_GE(bar.width(), 200);
            EXPECT_LT(bar.width(), 560 - 100);
        }
        EXPECT_NEAR(2 * bar.x() + bar.width(), c.windowWidth, 1) << c.windowWidth;
        EXPECT_EQ(bar.bottom() + 1, 400 - 24);
        hideSnackBar(&window);
        EXPECT_EQ(currentSnackBarText(&window), QString());
    }
}

// Whether every line the label shows lies inside it: nothing cut at the top, the bottom or a side.
void expectTextInside(const QLabel &label)
{
    const QRect area = label.contentsRect();
    const QFontMetrics metrics(label.font());
    if (label.wordWrap()) {
        EXPECT_LE(label.heightForWidth(area.width()), area.height());
        // The widest piece the label cannot break.
        EXPECT_LE(label.minimumSizeHint().width() - 2 * label.margin(), area.width());
        return;
    }
    const QStringList lines = label.text().split(QLatin1Char('\n'));
    EXPECT_LE(lines.size() * metrics.lineSpacing(), area.height() + 1);
    for (const QString &line : lines) {
        EXPECT_LE(metrics.horizontalAdvance(line), area.width()) << line.toStdString();
    }
}

// Long texts in the app's own theme (its style sheet sets the text's font): wrapped inside the bar in both
// forms; a word wider than the bar is broken; more than fits ends in an ellipsis, the whole text in the tool tip.
TEST(SnackBar, ALongTextStaysInsideItsBar)
{
    const QString stylesBefore = qApp->styleSheet();
    const QPalette paletteBefore = qApp->palette();
    const QFont fontBefore = qApp->font();
    AppTheme::apply(*qApp);

    const QString connectError = QStringLiteral(
        "Connect failed: MihomoException: 无法启动 Mihomo: /home/user/.local/share/vesk/bin/mihomo Parse config error: "
        "the configuration is not JSON: [json.exception.parse_error.101] parse error at line 178, column 3: syntax "
        "error while parsing object key - invalid literal; last read: '\"mixed-port\": 7890, \"allow-lan\": false, "
        "\"mode\": \"rule\"'; expected string literal");
    const QString oneLongWord
        = QStringLiteral("Cannot write ") + QStringLiteral("/very").repeated(60) + QStringLiteral("/config.yaml");
    const QString unbreakable
        = QStringLiteral("Token ") + QStringLiteral("x").repeated(300) + QStringLiteral(" refused");
    QString tooLong;
    for (int i = 0; i < 200; ++i) {
        tooLong += QStringLiteral("word%1 ").arg(i);
    }
    struct Case {
        QString text;
        bool cut; // ends in an ellipsis, the whole text in the tool tip
    };
    for (const SnackBarWidth form : { SnackBarWidth::FitText, SnackBarWidth::FillWindow }) {
        for (const Case &c : { Case { connectError, false }, Case { oneLongWord, false }, Case { unbreakable, false },
                 Case { tooLong, true } }) {
            SCOPED_TRACE(c.text.left(30).toStdString());
            QWidget window;
            window.resize(1280, 720);
            window.show();
            showSnackBar(&window, c.text, form);
            auto *bar = window.findChild<QFrame *>(QStringLiteral("snack-bar"));
            ASSERT_TRUE(bar);
            auto *label = bar->findChild<QLabel *>(QStringLiteral("snack-bar-text"));
            ASSERT_TRUE(label);
            EXPECT_TRUE(window.rect().contains(bar->geometry())) << "the bar leaves the window";
            EXPECT_TRUE(bar->rect().contains(label->geometry())) << "the text leaves the bar";
            expectTextInside(*label);
            EXPECT_EQ(currentSnackBarText(&window), c.text);
            if (c.cut) {
                EXPECT_TRUE(label->text().endsWith(QStringLiteral("…")));
                EXPECT_EQ(label->toolTip(), c.text);
            }
            // A narrower window lays the text out again.
            window.resize(420, 720);
            expectTextInside(*label);
            EXPECT_TRUE(window.rect().contains(bar->geometry()));
        }
    }
    qApp->setStyleSheet(stylesBefore);
    qApp->setPalette(paletteBefore);
    qApp->setFont(fontBefore);
}

} // namespace
} // namespace vesk
