#include "client/ui/components/overflow_tooltip_text.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace vesk {
namespace {

const QString kLabel = QStringLiteral("Tokyo 03 · premium relay node");

int fullWidth(const QWidget &widget, const QString &text)
{
    return QFontMetrics(widget.font()).horizontalAdvance(text) + 2;
}

TEST(OverflowTooltipText, TooltipFollowsTheAvailableWidth)
{
    OverflowTooltipText text(kLabel);
    text.show();
    const int wide = fullWidth(text, kLabel) + 20;
    text.resize(wide, 20);
    EXPECT_FALSE(text.isCut());
    EXPECT_TRUE(text.toolTip().isEmpty());

    text.resize(wide / 3, 20);
    EXPECT_TRUE(text.isCut());
    EXPECT_EQ(text.toolTip(), kLabel);

    text.resize(wide, 20);
    EXPECT_TRUE(text.toolTip().isEmpty());
}

TEST(OverflowTooltipText, LineLimitOfTwo)
{
    const QString word = QStringLiteral("relay");
    OverflowTooltipText text;
    text.setMaxLines(2);
    text.show();
    const int lineWidth = fullWidth(text, word + QStringLiteral(" ") + word) + 4;
    text.resize(lineWidth, 40);

    text.setText(word + QStringLiteral(" ") + word + QStringLiteral(" ") + word); // two lines
    EXPECT_TRUE(text.toolTip().isEmpty());
    text.setText(QStringList(6, word).join(QLatin1Char(' '))); // three lines
    EXPECT_EQ(text.toolTip(), text.text());
}

TEST(OverflowTooltipText, AlwaysShowUsesTheMessage)
{
    OverflowTooltipText text(QStringLiteral("VLESS"));
    text.setMessage(QStringLiteral("VLESS + Vision + Reality"));
    text.setAlwaysShowTooltip(true);
    text.show();
    text.resize(400, 20);
    EXPECT_FALSE(text.isCut());
    EXPECT_EQ(text.toolTip(), QStringLiteral("VLESS + Vision + Reality"));

    // A message alone only replaces the tooltip's text when the label is cut.
    text.setAlwaysShowTooltip(false);
    EXPECT_TRUE(text.toolTip().isEmpty());
    text.resize(10, 20);
    EXPECT_EQ(text.toolTip(), QStringLiteral("VLESS + Vision + Reality"));
}

// Text set while the label is off screen (a page being built) is laid out once it shows; asked before that,
// the label still says whether it is cut.
TEST(OverflowTooltipText, TextSetOffScreenIsLaidOutWhenShownOrAsked)
{
    OverflowTooltipText text;
    text.resize(fullWidth(text, kLabel) / 3, 20);
    text.setText(kLabel);
    EXPECT_TRUE(text.isCut());
    text.setText(QStringLiteral("VLESS"));
    EXPECT_FALSE(text.isCut());
    text.setText(kLabel);
    text.show();
    EXPECT_TRUE(text.isCut());
    EXPECT_EQ(text.toolTip(), kLabel);
}

TEST(OverflowTooltipText, RichTextNeverGetsATooltip)
{
    OverflowTooltipText text(QStringLiteral("<b>") + kLabel + QStringLiteral("</b>"));
    text.setTextFormat(Qt::RichText);
    text.setAlwaysShowTooltip(true);
    text.show();
    text.resize(10, 20);
    EXPECT_TRUE(text.toolTip().isEmpty());
}

// A text without right-to-left letters reads left to right also on a right-to-left page: its parts keep their
// order ("203.0.113.24 · SSH 22") and a cut one loses its last letters. Drawn flush left on both pages, the two
// are the same pixels.
TEST(OverflowTooltipText, ALatinTextReadsLeftToRightOnARightToLeftPage)
{
    for (const QString &text : { QStringLiteral("203.0.113.24 · SSH 22"),
             QStringLiteral("Shadowsocks (aes-128-gcm) · 8388 and more words") }) {
        QImage drawn[2];
        for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
            // The app turns the whole application (and so every painter) right to left in Arabic.
            QGuiApplication::setLayoutDirection(direction);
            OverflowTooltipText label(text);
            label.setLayoutDirection(direction);
            label.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
            label.setColor(Qt::black);
            label.resize(150, 24);
            drawn[direction == Qt::RightToLeft] = label.grab().toImage();
        }
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        EXPECT_EQ(drawn[1], drawn[0]) << text.toStdString();
    }
}

} // namespace
} // namespace vesk
