#include "client/ui/components/desktop_locale_scope.h"

#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Counts the language changes it is told about.
class LanguageWatcher : public QWidget {
public:
    using QWidget::QWidget;
    int changes = 0;

protected:
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange) {
            ++changes;
        }
        QWidget::changeEvent(event);
    }
};

class LocaleScopeTest : public ::testing::Test {
protected:
    void TearDown() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

TEST_F(LocaleScopeTest, NearestScopeDecides)
{
    AppI18n::setActiveLanguage(QStringLiteral("ja"));
    QWidget loose;
    EXPECT_EQ(DesktopLocaleScope::of(&loose), QStringLiteral("ja"));
    EXPECT_EQ(DesktopLocaleScope::of(nullptr), QStringLiteral("ja"));

    DesktopLocaleScope outer(QStringLiteral("de"));
    auto *page = new QWidget;
    outer.setContent(page);
    auto *label = new QWidget(page);
    EXPECT_EQ(DesktopLocaleScope::of(label), QStringLiteral("de"));
    EXPECT_EQ(vesk::tr(label, QStringLiteral("Retry"), QStringLiteral("重试")), QStringLiteral("Erneut versuchen"));
    EXPECT_EQ(trKey(label, QStringLiteral("nav.dashboard")), QStringLiteral("Start"));

    auto *inner = new DesktopLocaleScope(QStringLiteral("zh"), page);
    auto *innerLabel = new QWidget(inner);
    EXPECT_EQ(DesktopLocaleScope::of(innerLabel), QStringLiteral("zh"));
    EXPECT_EQ(trKey(innerLabel, QStringLiteral("nav.dashboard")), QStringLiteral("首页"));

    // The nearest scope carries no language: the active one applies, not an outer scope's.
    auto *blank = new DesktopLocaleScope(page);
    auto *blankLabel = new QWidget(blank);
    EXPECT_EQ(DesktopLocaleScope::of(blankLabel), QStringLiteral("ja"));
}

// A count's word in the scope's language: the singular for exactly one, in English and in a table language
// that has one; Chinese keeps its one form.
TEST_F(LocaleScopeTest, ACountOfOneTakesTheSingular)
{
    const QString one = QStringLiteral("rule");
    const QString many = QStringLiteral("rules");
    const QString zh = QStringLiteral("条规则");
    DesktopLocaleScope english(QStringLiteral("en"));
    auto *page = new QWidget;
    english.setContent(page);
    EXPECT_EQ(trCount(page, 1, one, many, zh), QStringLiteral("rule"));
    EXPECT_EQ(trCount(page, 0, one, many, zh), QStringLiteral("rules"));
    EXPECT_EQ(trCount(page, 2, one, many, zh), QStringLiteral("rules"));
    english.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(trCount(page, 1, one, many, zh), zh);
    english.setLanguage(QStringLiteral("de"));
    EXPECT_EQ(trCount(page, 1, one, many, zh), QStringLiteral("Regel"));
    EXPECT_EQ(trCount(page, 3, one, many, zh), QStringLiteral("Regeln"));
}

TEST_F(LocaleScopeTest, ChangingTheLanguageNotifiesDescendantsOnce)
{
    DesktopLocaleScope scope(QStringLiteral("en"));
    auto *page = new LanguageWatcher;
    scope.setContent(page);
    auto *deep = new LanguageWatcher(new QWidget(page));
    int signals_ = 0;
    QObject::connect(&scope, &DesktopLocaleScope::languageChanged, &scope, [&] { ++signals_; });

    scope.setLanguage(QStringLiteral("ko"));
    EXPECT_EQ(page->changes, 1);
    EXPECT_EQ(deep->changes, 1);
    EXPECT_EQ(signals_, 1);
    EXPECT_EQ(DesktopLocaleScope::of(deep), QStringLiteral("ko"));

    scope.setLanguage(QStringLiteral("ko"));
    EXPECT_EQ(page->changes, 1);
    EXPECT_EQ(deep->changes, 1);
    EXPECT_EQ(signals_, 1);
}

TEST_F(LocaleScopeTest, ReplacingContentDeletesTheOldOne)
{
    DesktopLocaleScope scope;
    QPointer<QWidget> first = new QWidget;
    scope.setContent(first);
    scope.setContent(new QWidget);
    EXPECT_TRUE(first.isNull());
    EXPECT_NE(scope.content(), nullptr);
}

// The ink of `text` laid out in one line in `direction`, cut to its bounding box.
QImage inkOf(const QString &text, Qt::LayoutDirection direction)
{
    QTextLayout layout(text, QFont());
    QTextOption option;
    option.setTextDirection(direction);
    layout.setTextOption(option);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QImage image(400, 60, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    layout.draw(&painter, QPointF(10, 10));
    painter.end();
    QRect ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != qRgb(255, 255, 255)) {
                ink |= QRect(x, y, 1, 1);
            }
        }
    }
    return image.copy(ink);
}

// A size inside an Arabic sentence keeps its figure before its unit when drawn right to left (it looks as the
// size followed by the Arabic word looks left to right); in a left-to-right layout the text is untouched.
TEST(LeftToRightRun, KeepsASizeInOrderInsideARightToLeftSentence)
{
    QWidget widget;
    EXPECT_EQ(leftToRightRun(&widget, QStringLiteral("5.00 GB")), QStringLiteral("5.00 GB"));

    widget.setLayoutDirection(Qt::RightToLeft);
    const QString word = QStringLiteral("الإجمالي");
    const QImage expected = inkOf(QStringLiteral("5.00 GB ") + word, Qt::LeftToRight);
    EXPECT_EQ(
        inkOf(word + QLatin1Char(' ') + leftToRightRun(&widget, QStringLiteral("5.00 GB")), Qt::RightToLeft), expected);
    EXPECT_NE(inkOf(word + QStringLiteral(" 5.00 GB"), Qt::RightToLeft), expected)
        << "without the run the bidirectional rules put the unit first";
}

// The first strong letter decides a text's own direction; marks, digits and punctuation before it do not.
TEST(OwnDirection, TheFirstStrongLetterDecides)
{
    const struct {
        const char16_t *text;
        Qt::LayoutDirection direction;
    } rows[] = {
        { u"vless_direct_WS_http_تست", Qt::LeftToRight },
        { u"تست_vless_direct", Qt::RightToLeft },
        { u"A & B", Qt::LeftToRight },
        { u"203.0.113.24 · SSH 22", Qt::LeftToRight },
        { u"01 - فرانکفورت", Qt::RightToLeft },
        { u"«עברית» name", Qt::RightToLeft },
        { u"", Qt::LeftToRight },
    };
    for (const auto &row : rows) {
        const QString text = QString::fromUtf16(row.text);
        EXPECT_EQ(ownDirection(text), row.direction) << text.toStdString();
    }
}

// A Latin name ending in a Persian word, isolated on a right-to-left line (an Arabic menu), reads as written;
// an Arabic name so isolated keeps its own order too.
TEST(IsolatedRun, ANameReadsAsWrittenOnARightToLeftLine)
{
    const QString mixed = QStringLiteral("vless_direct_WS_http_تست");
    EXPECT_EQ(inkOf(isolatedRun(mixed), Qt::RightToLeft), inkOf(mixed, Qt::LeftToRight));
    EXPECT_NE(inkOf(mixed, Qt::RightToLeft), inkOf(mixed, Qt::LeftToRight))
        << "left alone on a right-to-left line the Persian word moves to the front";
    const QString arabic = QStringLiteral("تست_01");
    EXPECT_EQ(inkOf(isolatedRun(arabic), Qt::LeftToRight), inkOf(arabic, Qt::RightToLeft));
}

} // namespace
} // namespace vesk
