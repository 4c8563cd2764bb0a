#include "tools/screenshots/scenes/deployment_fixture.h"

namespace vesk::shots {

deployment::DeploymentServer fixtureFrankfurtServer()
{
    deployment::DeploymentServer ready;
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
    return ready;
}

} // namespace vesk::shots
