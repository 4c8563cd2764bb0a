// The user's store for the package's end-to-end run under wine, written by the app's own store and nodes code:
// automatic connection at start, one node on a loopback port, fixed ports, look-ups that never leave this
// machine. Run under wine in the test's prefix before the packaged vesk.exe starts.
//   vesk-e2e-seed DOCUMENTS_FOLDER|- MIXED_PORT API_PORT NODE_PORT [AUTO_CONNECT(1|0)]
// "-" is the Documents folder the app itself uses.

#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/platform/runner_link.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <cstdio>
#include <memory>

using namespace Qt::Literals::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 5 && arguments.size() != 6) {
        std::fprintf(stderr, "usage: vesk-e2e-seed DOCUMENTS_FOLDER|- MIXED_PORT API_PORT NODE_PORT [1|0]\n");
        return 2;
    }
    const QString folder = arguments[1] == u"-"_s
        ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
        : arguments[1];
    const bool autoConnect = arguments.size() < 6 || arguments[5] != u"0"_s;
    const int mixedPort = arguments[2].toInt();
    const int apiPort = arguments[3].toInt();
    const int nodePort = arguments[4].toInt();
    using namespace vesk;
    auto store = std::make_shared<BoxStore>(folder);
    for (const char *name : { "settings", "nodes_cache", "subscriptions", "process_rules" }) {
        test::runTask(store->openBox(QString::fromLatin1(name)));
    }
    setLocalStore(store);
    Box *settings = store->box(u"settings"_s);
    const std::vector<std::pair<QString, Json>> values {
        { u"mihomo_mixed_port"_s, Json(mixedPort) },
        { u"mihomo_api_port"_s, Json(apiPort) },
        { u"auto_connect_on_start"_s, Json(autoConnect) },
        { u"country_lookup_service_url"_s, Json("http://127.0.0.1:9/") },
        { u"ip_geolocation_service_url"_s, Json("http://127.0.0.1:9/") },
    };
    for (const auto &[key, value] : values) {
        test::runTask(settings->put(key, value));
    }
    int imported = 0;
    {
        test::FakeRunner runner;
        auto container = std::make_shared<ProviderContainer>();
        container->overrideWith(runnerMessengerProvider, borrowMessenger(runner.appEnd()));
        std::shared_ptr<NodesNotifier> nodes = container->read(nodesProvider);
        test::runTask(nodes->loaded());
        const QString link = u"trojan://pw@127.0.0.1:%1?sni=localhost#Loopback"_s.arg(nodePort);
        // A second seeding (to change the settings only) keeps the node of the first.
        imported = nodes->nodes().empty() ? test::runTask(nodes->importNodes(link, QString())) : 1;
        if (imported == 1) {
            test::runTask(container->read(appStorageProvider)->setLastNodeId(nodes->nodes().front().id));
        }
        container->dispose();
    }
    setLocalStore(nullptr);
    test::runTask(store->close());
    if (imported != 1) {
        std::fprintf(stderr, "vesk-e2e-seed: the node was not imported\n");
        return 1;
    }
    std::printf("vesk-e2e-seed: store written to %s\n", qPrintable(folder));
    return 0;
}
