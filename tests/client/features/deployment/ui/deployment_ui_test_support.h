/*
 * Lets a test work the deployment page through its widgets, with real key and mouse events where a
 * field or a drop-down is involved. clickWhenEnabled, typeInto and choose first go through
 * findShown, which polls the window's children until one with the wanted object name and type is
 * visible. Waiting runs the Qt event loop, so the page keeps working meanwhile. A control that
 * never shows is recorded as a test failure and comes back as null, which the callers check before
 * they go on.
 */
#pragma once

// Driving the deployment page and its dialogs as a user would: controls are found by their keys in the
// window (dialogs live in the window's overlay), and every wait is bounded.

#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/snack_bar.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace vesk::deployment::test {

template<typename T = QWidget> T *findShown(QWidget *window, const QString &key, int timeoutMs = 20000)
{
    T *found = nullptr;
    const bool appeared = QTest::qWaitFor(
        [&] {
            // Each poll starts afresh, so a pointer from an earlier round is not returned after
            // its widget was hidden or deleted. With several visible matches the last one wins.
            found = nullptr;
            for (T *candidate : window->findChildren<T *>(key)) {
                if (candidate->isVisible()) {
                    found = candidate;
                }
            }
            return found != nullptr;
        },
        timeoutMs);
    EXPECT_TRUE(appeared) << "no " << key.toStdString();
    return appeared ? found : nullptr;
}

inline bool clickWhenEnabled(QWidget *window, const QString &key)
{
    auto *button = findShown<QAbstractButton>(window, key);
    // This wait of 30 s comes on top of the up to 20 s that findShown may take.
    if (!button || !QTest::qWaitFor([&] { return button->isEnabled(); }, 30000)) {
        ADD_FAILURE() << key.toStdString() << " stays disabled";
        return false;
    }
    button->click();
    return true;
}

inline void typeInto(QWidget *window, const QString &key, const QString &text)
{
    auto *edit = findShown<QLineEdit>(window, key);
    // A fatal assertion leaves this function but not the calling test, which carries on after it.
    ASSERT_TRUE(edit);
    edit->setFocus();
    // The selection makes the first typed key replace the old text instead of adding to it.
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

// Opens the drop-down and clicks the option whose value is `value`; false when it is missing or disabled.
template<typename T> bool choose(QWidget *window, const QString &key, const T &value)
{
    auto *dropdown = findShown<DesktopDropdown<T>>(window, key);
    if (!dropdown) {
        return false;
    }
    int index = -1;
    for (std::size_t i = 0; i < dropdown->options().size(); ++i) {
        if (dropdown->options()[i].value == value) {
            index = int(i);
        }
    }
    if (index < 0) {
        return false;
    }
    QTest::mouseClick(dropdown, Qt::LeftButton, {}, QPoint(10, dropdown->height() / 2));
    if (!QTest::qWaitFor([&] { return dropdown->isMenuOpen(); }, 5000)) {
        return false;
    }
    for (auto *row : dropdown->menuPanel()->template findChildren<detail::DropdownMenuRow *>()) {
        if (row->index() == index) {
            // Read before the click, so that the row is not touched again once the menu has
            // reacted.
            const bool enabled = row->isOptionEnabled();
            QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, row->height() / 2));
            // The menu is closed here for a disabled option, so that it does not stay open over
            // the next step.
            if (!enabled) {
                dropdown->closeMenu();
            }
            return enabled && QTest::qWaitFor([&] { return dropdown->value() == value; }, 5000);
        }
    }
    return false;
}

inline bool snackSays(QWidget *window, const QString &text, int timeoutMs = 20000)
{
    return QTest::qWaitFor([&] { return currentSnackBarText(window) == text; }, timeoutMs);
}

} // namespace vesk::deployment::test
