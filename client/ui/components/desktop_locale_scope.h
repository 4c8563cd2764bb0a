#pragma once

#include "client/core/i18n/app_i18n.h"

#include <QPointer>
#include <QString>
#include <QWidget>

namespace vesk {

// A view-tree container that carries a UI language to every widget below it. Widgets resolve their
// texts with vesk::tr / vesk::trKey, which take the language of the nearest scope. When the scope's
// language changes, every widget below it gets a QEvent::LanguageChange (retranslate in changeEvent);
// setting the same language again does nothing. GUI thread only.
class DesktopLocaleScope : public QWidget {
    Q_OBJECT
public:
    explicit DesktopLocaleScope(QWidget *parent = nullptr);
    explicit DesktopLocaleScope(const QString &language, QWidget *parent = nullptr);

    // The carried code as set; empty when the scope carries none.
    QString language() const { return m_language; }
    void setLanguage(const QString &language);

    // Places `content` in the scope's margin-free layout (the scope takes ownership), replacing and
    // deleting any previous content.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

    // The language in force for `widget`: that of the nearest scope at or above it, or the process-wide
    // active language when there is no scope or the nearest one carries none.
    static QString of(const QWidget *widget);

signals:
    void languageChanged(const QString &language);

private:
    QString m_language;
    QPointer<QWidget> m_content;
};

// The text of a pair in the language in force for `context`. Inside a QObject subclass call it as
// vesk::tr: the unqualified name would find QObject::tr.
QString tr(const QWidget *context, const QString &en, const QString &zh);
QString tr(const QWidget *context, const TextPair &pair);

// The word that follows a count ("1 rule", "5 rules"), as AppI18n::pickCount gives it: for exactly one the
// singular ("1 Regel"), else the form for many ("5 Regeln").
QString trCount(const QWidget *context, qint64 count, const QString &enOne, const QString &enMany, const QString &zh);

// The text of a dotted desktop key ("nav.dashboard") in the language in force for `context`.
QString trKey(const QWidget *context, const QString &key);

// `text` (a size, an address) as one left-to-right run inside a sentence of a right-to-left layout, so its
// parts keep their order ("5.00 GB", not "GB 5.00"); unchanged in a left-to-right layout.
QString leftToRightRun(const QWidget *context, const QString &text);

// The direction `text` itself reads in: that of its first strong letter (right to left for a Hebrew or Arabic
// one, else left to right), as the Unicode bidirectional algorithm decides a paragraph's. A text with none (a
// host, a number) reads left to right. Drawn in its own direction on a right-to-left page a host keeps its order
// ("203.0.113.24 · SSH 22"), a Latin name ending in a Persian word reads as written and, cut, loses its last
// letters rather than its first.
Qt::LayoutDirection ownDirection(const QString &text);

// `text` (a user's name inside a sentence of the interface) as an isolated run in its own direction: it reads
// as written and does not reorder the words around it, on a page of either direction.
QString isolatedRun(const QString &text);

} // namespace vesk
