#pragma once

#include "client/core/state/provider_container.h"

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace vesk {

// The dependency scope in the view tree: holds the app's provider container for as long as the root view
// lives, with the root view as its only child.
class ProviderScope : public QWidget {
    Q_OBJECT
public:
    explicit ProviderScope(std::shared_ptr<ProviderContainer> container, QWidget *parent = nullptr);

    const std::shared_ptr<ProviderContainer> &container() const { return m_container; }
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

    // The container of the nearest scope above `widget`, or none.
    static std::shared_ptr<ProviderContainer> of(const QWidget *widget);

private:
    std::shared_ptr<ProviderContainer> m_container;
    QPointer<QWidget> m_content;
    QVBoxLayout *m_layout;
};

} // namespace vesk
