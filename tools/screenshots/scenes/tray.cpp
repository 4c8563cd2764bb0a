// The tray's context menu as the builder makes it while connected through a node group, with its
// switch-node submenu open, drawn at the corner of the screen where the tray sits.
#include "client/core/i18n/app_i18n.h"
#include "client/features/tray/floating_window_controller.h"
#include "client/features/tray/tray_menu.h"
#include "client/features/tray/tray_service.h"
#include "client/ui/theme/app_palette.h"
#include "tools/screenshots/shot_support.h"

#include <QLabel>
#include <QMenu>
#include <QPainter>

namespace vesk::shots {
namespace {

// Renders a made-up tray state into a real menu, then composes a picture of it instead of
// capturing the desktop. The fixture goes through the menu builder and the tray service, and the
// menu and its submenu are popped up and grabbed one after the other. Both images are painted onto
// a canvas of the scene's size, which a label carries to the shooter, since that takes a widget.
TrayMenuInput fixture()
{
    TrayMenuInput input;
    input.status = MihomoStatus::connected;
    input.connectedTime = QStringLiteral("01:24:37");
    input.sourceName = QStringLiteral("Asia Fast");
    input.floatingWindowEnabled = true;
    input.manualNodes = { { TrayMenuKey::selectNode(1), QStringLiteral("🇯🇵 Tokyo 01 · 38ms"), false },
        { TrayMenuKey::selectNode(2), QStringLiteral("🇸🇬 Singapore 02 · 64ms"), false } };
    // The checked group bears the same name as the source above, and no single node is checked, so
    // the state is consistent.
    input.nodeGroups = { { TrayMenuKey::selectNodeGroup(7), QStringLiteral("Asia Fast"), true },
        { TrayMenuKey::selectNodeGroup(8), QStringLiteral("Streaming"), false } };
    input.policies = { { TrayMenuKey::selectPolicy(1), QStringLiteral("Smart routing"), true },
        { TrayMenuKey::selectPolicy(2), QStringLiteral("Global"), false } };
    input.subscriptions = { { TrayMenuKey::subscriptionNodes(3), QStringLiteral("Premium · 24"),
        { { TrayMenuKey::selectNode(31), QStringLiteral("🇺🇸 Los Angeles 01 · 152ms"), false },
            { TrayMenuKey::selectNode(32), QStringLiteral("🇩🇪 Frankfurt 02 · 188ms"), false } } } };
    input.systemProxyEnabled = true;
    input.tunnelModeText = AppI18n::pickCurrent(QStringLiteral("System proxy"), QStringLiteral("系统代理"));
    return input;
}

void shootTray(SceneContext &context)
{
    // Must come before fixture(), which picks the tunnel mode text in the active language.
    AppI18n::setActiveLanguage(context.language);
    TrayService service(std::make_shared<FloatingWindowController>(), [] { return true; });
    TrayMenu menu;
    service.render(&menu, TrayMenuBuilder::build(fixture()));
    menu.popup(QPoint(0, 0));
    spin(150);
    QMenu *nodes = menu.findChild<QMenu *>(TrayMenuKey::kOpenNodes);
    QPixmap sub;
    if (nodes) {
        // Popped up on its own, not through its opener, and hidden again before the main menu is
        // grabbed. Where it appears doesn't matter, because only its pixels are kept.
        nodes->popup(QPoint(0, 0));
        spin(150);
        sub = nodes->grab();
        nodes->hide();
    }
    const QPixmap top = menu.grab();
    menu.hide();

    // The screen's corner above the taskbar: the submenu opens to the left of the menu.
    QPixmap canvas(context.size);
    canvas.fill(AppPalette::color(AppPalette::canvas));
    QPainter painter(&canvas);
    const int margin = 16;
    const QPoint topLeft(context.size.width() - top.width() - margin, context.size.height() - top.height() - margin);
    painter.drawPixmap(topLeft, top);
    // A filled pixmap also means the submenu was found, so its pointer can be used here.
    if (!sub.isNull()) {
        QAction *opener = nodes->menuAction();
        const int y = topLeft.y() + menu.actionGeometry(opener).top();
        // Overlaps the menu by 4 pixels and lines up with the opener unless that would run past
        // the bottom margin. On a 720 high canvas, a 380 high submenu starts at 324 at the lowest,
        // so an opener at 364 is not followed.
        painter.drawPixmap(QPoint(topLeft.x() - sub.width() + 4, std::min(y, context.size.height() - sub.height() - margin)), sub);
    }
    // The painter has to let go of the canvas before the label takes a copy of it.
    painter.end();
    QLabel shot;
    shot.setPixmap(canvas);
    shot.resize(context.size);
    shot.show();
    spin(100);
    context.shooter.save(shot, context.name(QStringLiteral("tray-menu")));
}

const bool registered = registerScene(QStringLiteral("tray"), shootTray);

} // namespace
} // namespace vesk::shots
