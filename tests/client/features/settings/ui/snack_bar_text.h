#pragma once

#include <QLabel>
#include <QWidget>

namespace vesk::test {

// The text of the snack bar shown in `window`, else empty. Two snack-bar helpers exist in the app with one
// signature (the shared component and the nodes page's own), and which one the linker keeps decides the form
// on screen: a label named "snack-bar", or a frame "snack-bar" around the label "snack-bar-text".
inline QString shownSnackBar(QWidget *window)
{
    if (!window) {
        return {};
    }
    for (QWidget *bar : window->findChildren<QWidget *>(QStringLiteral("snack-bar"))) {
        if (!bar->isVisible()) {
            continue;
        }
        if (auto *label = qobject_cast<QLabel *>(bar)) {
            return label->text();
        }
        if (auto *label = bar->findChild<QLabel *>(QStringLiteral("snack-bar-text"))) {
            return label->text();
        }
    }
    return {};
}

} // namespace vesk::test
