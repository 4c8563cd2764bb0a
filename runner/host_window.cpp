#include "runner/host_window.h"

namespace vesk::runner {

HostWindow::HostWindow(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("vesk-main-window"));
    setWindowTitle(QStringLiteral("Vesk"));
    resize(1280, 720);
    setAttribute(Qt::WA_DeleteOnClose);
}

} // namespace vesk::runner
