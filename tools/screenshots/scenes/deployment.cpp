// The deployment page: no servers yet; two servers (one deployed with links, one never deployed); the server
// dialog and the link dialog.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/features/deployment/services/deployment_provider.h"
#include "tools/screenshots/shot_support.h"

#include <QAbstractButton>

namespace vesk::shots {
namespace {

using namespace vesk::deployment;

QString fixtureServers()
{
    DeploymentServer ready;
    ready.id = QStringLiteral("fra");
    ready.name = QStringLiteral("Frankfurt VPS");
    ready.host = QStringLiteral("203.0.113.24");
    ready.username = QStringLiteral("root");
    ready.password = QStringLiteral("fixture");
    ready.sni = QStringLiteral("www.example.com");
    ready.status = QStringLiteral("ready");
    ready.privateKey = QStringLiteral("yN3r8hQ2m7Zq0kq1a3lXbQw2s9u1Vd4Ue8FzJtYp0Gk");
    ready.publicKey = QStringLiteral("Z2fTq8vY3m1Rk0aB7cD9eF4gH6iJ2kL5mN8oP1qR3sT");
    ready.shortId = QStringLiteral("6ba85179e30d4fc2");
    ready.fingerprint = QStringLiteral("SHA256:fixture");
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
    ready.links = { home, travel };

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

void shoot(SceneContext &context, const QString &base, bool filled)
{
    auto container = context.container;
    const QString text = filled ? fixtureServers() : QStringLiteral("[]");
    DeploymentService::ReadStore read = [text]() -> QCoro::Task<std::optional<QString>> { co_return text; };
    DeploymentService::WriteStore write = [](QString) -> QCoro::Task<> { co_return; };
    auto service = std::make_shared<DeploymentService>(read, write);
    await(service->load());
    container->overrideWith(deploymentProvider, service);
    QuorvelApp app(container);
    app.resize(context.size);
    app.show();
    await(app.router()->go(QStringLiteral("/deployment")));
    app.outlet()->finishChange();
    if (filled) {
        if (auto *toggle = app.findChild<QAbstractButton *>(QStringLiteral("deployment-toggle-fra"))) {
            toggle->click();
        }
    }
    spin(300);
    context.shooter.save(app, context.name(base));
    if (!filled) {
        return;
    }
    if (auto *add = app.findChild<QAbstractButton *>(QStringLiteral("deployment-add-server"))) {
        add->click();
    }
    spin(300);
    context.shooter.save(app, context.name(QStringLiteral("deployment-server-dialog")));
    if (auto *cancel = app.findChild<QAbstractButton *>(QStringLiteral("deployment-server-cancel"))) {
        cancel->click();
    }
    spin(300);
    if (auto *generate = app.findChild<QAbstractButton *>(QStringLiteral("deployment-generate-fra"))) {
        generate->click();
    }
    spin(300);
    context.shooter.save(app, context.name(QStringLiteral("deployment-link-dialog")));
    if (auto *cancel = app.findChild<QAbstractButton *>(QStringLiteral("deployment-link-dialog-cancel"))) {
        cancel->click();
    }
    spin(300);
}

const bool registered = registerScene(
    QStringLiteral("deployment"), [](SceneContext &context) { shoot(context, QStringLiteral("deployment"), true); });
const bool registeredEmpty = registerScene(QStringLiteral("deployment-empty"),
    [](SceneContext &context) { shoot(context, QStringLiteral("deployment-empty"), false); });

} // namespace
} // namespace vesk::shots
