#include "client/ui/components/dialog_card.h"
#include "client/ui/components/overlay_layer.h"
#include "tests/support/wait_until.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace vesk {
namespace {

void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(static_cast<QWidget *>(nullptr), key, modifiers);
}

// A window with a page button that has the focus, and a dialog over it: a button, then a text field, then a
// button, in Tab order.
struct DialogFixture {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QPushButton *pageButton = new QPushButton(QStringLiteral("page"), window.get());
    QPointer<OverlayLayer> layer;
    QPushButton *help = new QPushButton(QStringLiteral("Help"));
    QLineEdit *field = new QLineEdit;
    QPushButton *ok = new QPushButton(QStringLiteral("OK"));

    DialogFixture()
    {
        window->resize(800, 600);
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        pageButton->setFocus(Qt::OtherFocusReason);
        layer = new OverlayLayer(window.get(), Qt::black);
        layer->setDismissOnEscape(true);
        auto *card = new DialogCard;
        auto *column = new QVBoxLayout(card);
        column->addWidget(help);
        column->addWidget(field);
        column->addWidget(ok);
        layer->centerContent(card, QSize(300, 200), 24);
    }
};

TEST(OverlayLayerTest, ADialogOpensOnItsFirstFieldAndTabStaysInsideIt)
{
    DialogFixture f;
    EXPECT_EQ(QApplication::focusWidget(), f.field);
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), f.ok);
    // Past the last control Tab comes round to the first, never to the page beneath.
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), f.help);
    pressKey(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), f.ok);

    // Escape closes the dialog and the focus goes back where it was.
    pressKey(Qt::Key_Escape);
    EXPECT_TRUE(f.layer.isNull() || f.layer->isDismissed());
    EXPECT_EQ(QApplication::focusWidget(), f.pageButton);
}

TEST(OverlayLayerTest, ADialogWithoutTextFieldsOpensOnItsFirstControl)
{
    auto card = std::make_unique<DialogCard>();
    auto *column = new QVBoxLayout(card.get());
    auto *label = new QWidget;
    auto *first = new QPushButton(QStringLiteral("Cancel"));
    auto *second = new QPushButton(QStringLiteral("Confirm"));
    column->addWidget(label);
    column->addWidget(first);
    column->addWidget(second);
    card->show();
    EXPECT_EQ(OverlayLayer::firstField(card.get()), first);
    first->setEnabled(false);
    EXPECT_EQ(OverlayLayer::firstField(card.get()), second);
    second->hide();
    EXPECT_EQ(OverlayLayer::firstField(card.get()), nullptr);
}


// A dialog whose buttons side by side need more than its usual width takes that width, as far as the window
// allows, rather than squeezing the buttons below their text.
TEST(OverlayLayerTest, ADialogTakesTheWidthItsContentNeeds)
{
    QWidget window;
    window.resize(900, 600);
    window.show();
    auto *card = new DialogCard;
    auto *row = new QHBoxLayout(card);
    auto *cancel = new QPushButton(QStringLiteral("Nein, weiter bearbeiten"));
    auto *confirm = new QPushButton(QStringLiteral("Ja, Änderungen verwerfen und zurückkehren"));
    row->addWidget(cancel);
    row->addWidget(confirm);
    auto *layer = new OverlayLayer(&window);
    layer->centerContent(card, QSize(200, 120), 24);
    QCoreApplication::processEvents();
    EXPECT_GT(card->width(), 200);
    EXPECT_GE(cancel->width(), cancel->sizeHint().width());
    EXPECT_GE(confirm->width(), confirm->sizeHint().width());

    // The window bounds it.
    window.resize(300, 600);
    QCoreApplication::processEvents();
    EXPECT_LE(card->width(), 300 - 2 * 24);
}

} // namespace
} // namespace vesk
