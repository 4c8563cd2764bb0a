/*
 * Checks that a yes/no question asked as a coroutine ends in the right answer, and that a new
 * snack bar message takes the place of the old one. A Question starts the dialog on a window and
 * stores the result; the test then presses a button or key, or destroys the window, and spins
 * events until the answer is there. The confirm button gives true; cancel, Escape and a destroyed
 * window give false.
 */
#include "client/ui/components/confirm_dialog.h"
#include "client/ui/components/snack_bar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace vesk {
namespace {

// Starts the question and keeps its answer once it comes.
struct Question {
    std::optional<bool> answer;
    // The coroutine writes through this when it resumes, so the Question must outlive the wait for
    // its answer.
    QCoro::Task<> ask(QWidget *window)
    {
        answer = co_await showConfirmDialog(window,
            { QStringLiteral("Title"), QStringLiteral("Text"), QStringLiteral("No"), QStringLiteral("Yes"), true });
    }
};

// Gives up after 10 seconds, so a lost answer fails the test instead of hanging it.
bool spinUntil(const std::function<bool()> &condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents alone leaves deleteLater() objects alive when no event loop runs, so their
        // deletion is forced here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return condition();
}

QPushButton *button(QWidget &window, const char *key)
{
    return window.findChild<QPushButton *>(QString::fromLatin1(key));
}

TEST(ConfirmDialogTest, OnlyTheConfirmButtonAnswersYes)
{
    QWidget window;
    window.resize(800, 600);
    window.show();

    Question confirmed;
    auto first = confirmed.ask(&window);
    ASSERT_NE(button(window, "confirm-dialog-confirm"), nullptr);
    button(window, "confirm-dialog-confirm")->click();
    ASSERT_TRUE(spinUntil([&] { return confirmed.answer.has_value(); }));
    EXPECT_TRUE(*confirmed.answer);

    Question cancelled;
    auto second = cancelled.ask(&window);
    ASSERT_TRUE(spinUntil([&] { return button(window, "confirm-dialog-cancel") != nullptr; }));
    button(window, "confirm-dialog-cancel")->click();
    ASSERT_TRUE(spinUntil([&] { return cancelled.answer.has_value(); }));
    EXPECT_FALSE(*cancelled.answer);

    Question escaped;
    auto third = escaped.ask(&window);
    ASSERT_TRUE(spinUntil([&] { return button(window, "confirm-dialog-cancel") != nullptr; }));
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return escaped.answer.has_value(); }));
    EXPECT_FALSE(*escaped.answer);
}

TEST(ConfirmDialogTest, AWindowThatGoesAnswersNo)
{
    auto window = std::make_unique<QWidget>();
    window->show();
    Question question;
    auto task = question.ask(window.get());
    window.reset();
    ASSERT_TRUE(spinUntil([&] { return question.answer.has_value(); }));
    EXPECT_FALSE(*question.answer);
}

TEST(SnackBarTest, ANewMessageReplacesTheOneOnScreen)
{
    QWidget window;
    window.resize(800, 600);
    window.show();
    showSnackBar(&window, QStringLiteral("first"));
    showSnackBar(&window, QStringLiteral("second"));
    // No events run before this count: the first label must already be out of reach when the
    // second call returns.
    const auto texts = window.findChildren<QLabel *>(QStringLiteral("snack-bar-text"));
    ASSERT_EQ(texts.size(), 1);
    EXPECT_EQ(texts.front()->text(), QStringLiteral("second"));
    EXPECT_LE(window.findChild<QWidget *>(QStringLiteral("snack-bar"))->geometry().bottom(), window.height());
}

} // namespace
} // namespace vesk
