#pragma once

#include <QObject>
#include <QWidget>

namespace vesk {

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
