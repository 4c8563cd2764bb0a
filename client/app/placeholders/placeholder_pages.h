#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;

namespace vesk {

class DesktopToolbar;

// The least form of a page whose own screen comes later: the page's toolbar with its title and a note in the
// middle that the page is not there yet. The title is resolved at every language change. GUI thread only.
class PendingPage : public QWidget {
    Q_OBJECT
public:
    // `title` resolves the page title in the language in force for the page.
    PendingPage(const QString &objectName, std::function<QString(const QWidget *)> title, QWidget *parent = nullptr);

    QString title() const;
    QString note() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void retranslate();

    std::function<QString(const QWidget *)> m_title;
    DesktopToolbar *m_toolbar;
    QLabel *m_note;
};

} // namespace vesk
