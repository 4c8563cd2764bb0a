// The deployment page: no servers yet; two servers (one deployed with links, one never deployed); the server
// dialog and the link dialog.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/features/deployment/services/deployment_provider.h"
#include "tools/screenshots/scenes/deployment_fixture.h"
#include "tools/screenshots/shot_support.h"

#include "client/ui/components/desktop_dropdown.h"

#include <QAbstractButton>
#include <QScrollArea>
#include <QScrollBar>

namespace vesk::shots {
namespace {

using namespace vesk::deployment;

// Returns the two servers in their stored text form, so shoot() can feed them in through the
// service's read callback and load() instead of setting them on the service directly.
QString fixtureServers()
{
    DeploymentServer ready = fixtureFrankfurtServer();
    ready.log = QStringLiteral("10:02:11 Connected\n10:02:40 Xray installed\n10:02:52 Deployment complete");
    DeploymentLink home;
    home.name = QStringLiteral("Frankfurt · Reality");
    home.uuid = QStringLiteral("0b7f2a44-3c1d-4f7e-9a51-6c2d8e1f0a93");
    home.protocol = DeploymentProtocol::vless;
    DeploymentLink travel;
    travel.name = QStringLiteral("Frankfurt · Shadowsocks");
    travel.uuid = QStringLiteral("c1e5a6d2-9b84-4f03-8e7a-2d5b3c9f1e60");
    travel.protocol = DeploymentProtocol::ss;
    travel.port = 8388;
    // Unlike the two links above, this one names an egress device, so the list also holds a link
    // that goes out through another machine.
    DeploymentLink relay;
    relay.name = QStringLiteral("Home office relay");
    relay.uuid = QStringLiteral("5d0e7c1a-2b3f-4e6d-9a8c-7f1e2d3c4b5a");
    relay.protocol = DeploymentProtocol::vless;
    relay.port = 24443;
    relay.egressDeviceId = QStringLiteral("office-pc");
    relay.egressDeviceName = QStringLiteral("OFFICE-PC");
    ready.links = { home, travel, relay };

    DeploymentServer fresh;
    fresh.id = QStringLiteral("tyo");
    fresh.name = QStringLiteral("Tokyo lab");
    fresh.host = QStringLiteral("tokyo.example.net");
    fresh.username = QStringLiteral("root");
    fresh.password = QStringLiteral("fixture");
    fresh.sni = QStringLiteral("www.example.com");
    fresh.status = QString();
    return serversToStoredText({ ready, fresh });
}

// Presses the first visible button whose object name is the key, then lets the UI settle. With no
// such button it only waits, so a renamed key shows up as an unchanged picture, not as an error.
void click(QWidget &root, const QString &key)
{
    // Closed dialogs linger until the next deferred deletion: only a shown control counts.
    for (auto *button : root.findChildren<QAbstractButton *>(key)) {
        if (button->isVisible()) {
            // One press per call: a second match could undo a toggle, and the pointers collected
            // before the press may be stale after it.
            button->click();
            break;
        }
    }
    spin(300);
}

// Picks an option of a drop-down as a user would, by opening it and clicking the row.
template<typename T> void choose(QWidget &root, const QString &key, const T &value)
{
    DesktopDropdown<T> *dropdown = nullptr;
    // There is no break here, so the last visible match wins, whereas click() takes the first.
    for (auto *candidate : root.findChildren<DesktopDropdown<T> *>(key)) {
        if (candidate->isVisible()) {
            dropdown = candidate;
        }
    }
    if (!dropdown) {
        return;
    }
    // Becomes the option's position, which is how the menu rows are told apart: a value found
    // third gives 2. It stays -1 when the value is not offered.
    int index = -1;
    for (std::size_t i = 0; i < dropdown->options().size(); ++i) {
        if (dropdown->options()[i].value == value) {
            index = int(i);
        }
    }
    // The menu has to be open before its panel and rows are looked up.
    dropdown->toggleMenu();
    spin(200);
    if (QWidget *panel = dropdown->menuPanel()) {
        for (auto *row : panel->findChildren<detail::DropdownMenuRow *>()) {
            if (row->index() == index) {
                // Raises the row's own signal rather than sending a mouse event, so the choice
                // does not depend on where the row is drawn.
                Q_EMIT row->chosen(index);
            }
        }
    }
    spin(300);
}

void shoot(SceneContext &context, const QString &base, bool filled)
{
    auto container = context.container;
    const QString text = filled ? fixtureServers() : QStringLiteral("[]");
    // The coroutine reads the text from the lambda's capture, so the callable must outlive a
    // running call.
    DeploymentService::ReadStore read = [text]() -> QCoro::Task<std::optional<QString>> { co_return text; };
    // Discards whatever the service saves, so a scene leaves nothing behind for the next one.
    DeploymentService::WriteStore write = [](QString) -> QCoro::Task<> { co_return; };
    auto service = std::make_shared<DeploymentService>(read, write);
    // Loading finishes before the app is built, so the page starts with its servers in place.
    await(service->load());
    container->overrideWith(deploymentProvider, service);
    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/deployment"));
    if (filled) {
        click(app, QStringLiteral("deployment-toggle-fra"));
    }
    spin(300);
    context.shooter.save(app, context.name(base));
    // The steps below need the filled list, such as the buttons of a deployed server; the empty
    // scene ends with its one picture.
    if (!filled) {
        return;
    }

    // The server dialog of a new server (password), then the same with a private key and the certificate
    // section open on local files.
    click(app, QStringLiteral("deployment-add-server"));
    context.shooter.save(app, context.name(QStringLiteral("deployment-server-dialog")));
    choose(app, QStringLiteral("deployment-sshAuth"), DeploymentAuthMethod::privateKey);
    // The section is opened first because choose() ignores a drop-down that is not visible.
    click(app, QStringLiteral("deployment-tls-section"));
    choose(app, QStringLiteral("deployment-tlsMode"), DeploymentTLSMode::existing);
    spin(300);
    // Down to the certificate files, as a user scrolls.
    if (auto *scroll = app.findChild<QScrollArea *>(QStringLiteral("deployment-server-scroll"))) {
        // The maximum is read only after the wait above, since the scroll range grows once the
        // opened section is laid out.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    }
    spin(300);
    context.shooter.save(app, context.name(QStringLiteral("deployment-server-dialog-key-tls")));
    // Each dialog is cancelled before the next opens, so that the following clicks and pictures
    // meet only one.
    click(app, QStringLiteral("deployment-server-cancel"));

    // Editing the deployed server: address locked, blank secrets keep the stored ones.
    click(app, QStringLiteral("deployment-edit-fra"));
    context.shooter.save(app, context.name(QStringLiteral("deployment-server-dialog-edit")));
    click(app, QStringLiteral("deployment-server-cancel"));

    click(app, QStringLiteral("deployment-generate-fra"));
    choose(app, QStringLiteral("deployment-linkType"), DeploymentProtocol::trojan);
    context.shooter.save(app, context.name(QStringLiteral("deployment-link-dialog")));
    click(app, QStringLiteral("deployment-link-cancel"));
}

// The constant exists for its initializer, which registers the scene before main() asks for the
// list. The scene name is also what the tool's scene argument is compared with.
const bool registered = registerScene(
    QStringLiteral("deployment"), [](SceneContext &context) { shoot(context, QStringLiteral("deployment"), true); });
// Its own base name keeps this picture from replacing the filled page's.
const bool registeredEmpty = registerScene(QStringLiteral("deployment-empty"),
    [](SceneContext &context) { shoot(context, QStringLiteral("deployment-empty"), false); });

} // namespace
} // namespace vesk::shots
