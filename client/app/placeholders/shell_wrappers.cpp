/*
 * Wraps a single widget in a layout without margins, so that it fills the wrapper.
 */
#include "client/app/placeholders/shell_wrappers.h"

#include <QVBoxLayout>

namespace vesk {

namespace {

void holdOnly(QWidget *self, QWidget *child)
{
    auto *layout = new QVBoxLayout(self);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (child) {
        // Adding the child reparents it to self, which then owns it; a null child leaves the
        // wrapper empty.
        layout->addWidget(child);
    }
}

} // namespace

AutomaticUpdateCheck::AutomaticUpdateCheck(QWidget *child, QWidget *parent)
    : QWidget(parent)
    , m_child(child)
{
    setObjectName(QStringLiteral("automatic-update-check"));
    holdOnly(this, child);
}

} // namespace vesk
