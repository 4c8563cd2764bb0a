/*
 * Keeps the container in a widget so that code deep in the view tree can find it by walking up its
 * parents.
 */
#include "client/app/startup/provider_scope.h"

namespace vesk {

ProviderScope::ProviderScope(std::shared_ptr<ProviderContainer> container, QWidget *parent)
    : QWidget(parent)
    , m_container(std::move(container))
    , m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("provider-scope"));
    m_layout->setContentsMargins(0, 0, 0, 0);
}

void ProviderScope::setContent(QWidget *content)
{
    // Deletion waits for the event loop, so the old content may itself be the caller.
    if (m_content) {
        m_content->deleteLater();
    }
    m_content = content;
    if (content) {
        m_layout->addWidget(content);
    }
}

std::shared_ptr<ProviderContainer> ProviderScope::of(const QWidget *widget)
{
    // The walk begins at the widget itself, so a scope yields its own container; a null widget
    // yields none.
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (const auto *scope = qobject_cast<const ProviderScope *>(w)) {
            return scope->container();
        }
    }
    return nullptr;
}

} // namespace vesk
