#pragma once

#include "client/core/i18n/app_i18n.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/window/adaptive_desktop_window.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLocale>
#include <QWidget>

#include <functional>
#include <memory>

namespace vesk::test {

// A page as the desktop shell shows it in the window the app opens on a 1280x720 screen (1216x704): the app's language
// active (before `makePage` builds the page) and carried by a scope at the root, turned right to left as the app turns
// it, a stand-in for the sidebar's 150 px beside the page. The window owns the page. `size`: another window size (a
// larger screen's).
inline std::unique_ptr<DesktopLocaleScope> showInShellFrame(
    const QString &language, const std::function<QWidget *()> &makePage, QSize size = QSize())
{
    AppI18n::setActiveLanguage(language);
    auto window = std::make_unique<DesktopLocaleScope>(language);
    window->setLayoutDirection(AppI18n::localeFor(language).textDirection());
    auto *content = new QWidget;
    window->setContent(content);
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *sidebar = new QWidget;
    sidebar->setFixedWidth(150);
    row->addWidget(sidebar);
    row->addWidget(makePage(), 1);
    window->resize(size.isValid() ? size : preferredWindowSize(QSizeF(1280, 720)).toSize());
    window->show();
    QCoreApplication::processEvents();
    return window;
}

} // namespace vesk::test
