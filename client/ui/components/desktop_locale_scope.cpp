#include "client/ui/components/desktop_locale_scope.h"

#include "client/core/i18n/desktop_i18n.h"

#include <QCoreApplication>
#include <QEvent>
#include <QVBoxLayout>

namespace vesk {

DesktopLocaleScope::DesktopLocaleScope(QWidget *parent)
    : DesktopLocaleScope(QString(), parent)
{ }

DesktopLocaleScope::DesktopLocaleScope(const QString &language, QWidget *parent)
    : QWidget(parent)
    , m_language(language)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void DesktopLocaleScope::setLanguage(const QString &language)
{
    if (language == m_language) {
        return;
    }
    m_language = language;
    // QWidget passes a LanguageChange on to its own children, so the direct children are enough.
    const auto children = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *child : children) {
        QEvent event(QEvent::LanguageChange);
        QCoreApplication::sendEvent(child, &event);
    }
    emit languageChanged(m_language);
}

void DesktopLocaleScope::setContent(QWidget *content)
{
    if (content == m_content) {
        return;
    }
    if (m_content) {
        delete m_content;
    }
    m_content = content;
    if (m_content) {
        layout()->addWidget(m_content);
    }
}

QString DesktopLocaleScope::of(const QWidget *widget)
{
    for (const QWidget *current = widget; current; current = current->parentWidget()) {
        if (const auto *scope = qobject_cast<const DesktopLocaleScope *>(current)) {
            return scope->language().isEmpty() ? AppI18n::activeLanguage() : scope->language();
        }
    }
    return AppI18n::activeLanguage();
}

QString tr(const QWidget *context, const QString &en, const QString &zh)
{
    return AppI18n::pick(en, DesktopLocaleScope::of(context), zh);
}

QString tr(const QWidget *context, const TextPair &pair)
{
    return AppI18n::pick(pair.en, DesktopLocaleScope::of(context), pair.zh);
}

QString trCount(const QWidget *context, qint64 count, const QString &enOne, const QString &enMany, const QString &zh)
{
    return AppI18n::pickCount(count, enOne, enMany, DesktopLocaleScope::of(context), zh);
}

QString trKey(const QWidget *context, const QString &key)
{
    return DesktopI18n::key(key, DesktopLocaleScope::of(context));
}

QString leftToRightRun(const QWidget *context, const QString &text)
{
    if (!context || !context->isRightToLeft()) {
        return text;
    }
    // Left-to-right isolate … pop directional isolate: the run neither takes nor gives direction.
    return QChar(0x2066) + text + QChar(0x2069);
}

Qt::LayoutDirection ownDirection(const QString &text)
{
    // The first strong letter decides, as the bidirectional algorithm picks a paragraph's direction: a Latin
    // name ending in a Persian word still reads left to right.
    return text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

QString isolatedRun(const QString &text)
{
    // Left-to-right or right-to-left isolate … pop directional isolate, by the text's own direction.
    const QChar open = ownDirection(text) == Qt::RightToLeft ? QChar(0x2067) : QChar(0x2066);
    return open + text + QChar(0x2069);
}

} // namespace vesk
