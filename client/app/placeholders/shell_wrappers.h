#pragma once

#include <QObject>
#include <QWidget>

namespace vesk {

// The first-use free-subscription gate around every routed page. The onboarding flow comes with its own
// feature; until then the gate is open and shows its child as it is. Takes ownership of `child`.
class FreeOnboardingHost : public QWidget {
    Q_OBJECT
public:
    FreeOnboardingHost(QObject *router, QWidget *child, QWidget *parent = nullptr);
    QWidget *child() const { return m_child; }

private:
    QWidget *m_child;
};

// The automatic update check around the desktop shell. The update feature comes later; until then it checks
// nothing and shows its child as it is. Takes ownership of `child`.
class AutomaticUpdateCheck : public QWidget {
    Q_OBJECT
public:
    explicit AutomaticUpdateCheck(QWidget *child, QWidget *parent = nullptr);
    QWidget *child() const { return m_child; }

private:
    QWidget *m_child;
};

} // namespace vesk
