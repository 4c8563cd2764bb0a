#pragma once

#include <QWidget>

#include <memory>

namespace vesk {

class AppRouter;
class DesktopLocaleScope;
class DesktopShell;
class ProviderContainer;
class RouterOutlet;
class Sidebar;

// The app's root view inside the dependency scope: the UI language (the stored choice, else the platform's),
// the one dark theme and the router's pages inside the desktop shell, all in one language scope around the
// first-use gate. A change of the UI language relabels everything at once. GUI thread only.
class QuorvelApp : public QWidget {
    Q_OBJECT
public:
    explicit QuorvelApp(std::shared_ptr<ProviderContainer> container, QWidget *parent = nullptr);

    const std::shared_ptr<AppRouter> &router() const { return m_router; }
    DesktopLocaleScope *localeScope() const { return m_scope; }
    DesktopShell *shell() const { return m_shell; }
    Sidebar *sidebar() const { return m_sidebar; }
    RouterOutlet *outlet() const { return m_outlet; }
    QString language() const;

private:
    void applyLanguage();

    std::shared_ptr<ProviderContainer> m_container;
    std::shared_ptr<AppRouter> m_router;
    DesktopLocaleScope *m_scope;
    DesktopShell *m_shell;
    Sidebar *m_sidebar;
    RouterOutlet *m_outlet;
};

} // namespace vesk
