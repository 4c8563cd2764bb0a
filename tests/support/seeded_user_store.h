#pragma once

// The boxes of a user who imported one node on a loopback port and asked to connect on start, written by the
// app's own store and nodes code: fixed ports, look-ups that never leave this machine. Used by the tests and the
// Windows end-to-end run that start the real runner on such a store.

#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/platform/runner_link.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"
#include "tests/support/run_task.h"
#include "tests/support/settle_app_work.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::test {

struct SeededUserStore {
    int mixedPort = 0;
    int apiPort = 0;
    int nodePort = 0;
    bool autoConnect = true;
    std::optional<bool> tun; // left unset: the default
};

// Writes the store into `documents` and returns how many nodes it holds (1 once the node is in). A second
// seeding of the same folder changes the settings only and keeps the node of the first.
inline std::size_t seedUserStore(const QString &documents, const SeededUserStore &seed)
{
    using namespace Qt::Literals::StringLiterals;
    auto store = std::make_shared<BoxStore>(documents);
    for (const char *name : { "settings", "nodes_cache", "subscriptions", "process_rules" }) {
        runTask(store->openBox(QString::fromLatin1(name)));
    }
    setLocalStore(store);
    Box *settings = store->box(u"settings"_s);
    std::vector<std::pair<QString, Json>> values {
        { u"mihomo_mixed_port"_s, Json(seed.mixedPort) },
        { u"mihomo_api_port"_s, Json(seed.apiPort) },
        { u"auto_connect_on_start"_s, Json(seed.autoConnect) },
        { u"country_lookup_service_url"_s, Json("http://127.0.0.1:9/") },
        { u"ip_geolocation_service_url"_s, Json("http://127.0.0.1:9/") },
    };
    if (seed.tun) {
        values.emplace_back(u"tun_enabled"_s, Json(*seed.tun));
    }
    for (const auto &[key, value] : values) {
        runTask(settings->put(key, value));
    }
    std::size_t held = 0;
    {
        FakeRunner runner;
        auto container = std::make_shared<ProviderContainer>();
        container->overrideWith(runnerMessengerProvider, borrowMessenger(runner.appEnd()));
        std::shared_ptr<NodesNotifier> nodes = container->read(nodesProvider);
        runTask(nodes->loaded());
        if (nodes->nodes().empty()) {
            const QString link = u"trojan://pw@127.0.0.1:%1?sni=localhost#Loopback"_s.arg(seed.nodePort);
            runTask(nodes->importNodes(link, QString()));
        }
        held = nodes->nodes().size();
        if (held == 1) {
            runTask(container->read(appStorageProvider)->setLastNodeId(nodes->nodes().front().id));
        }
        container->dispose();
    }
    settleAppWork();
    setLocalStore(nullptr);
    runTask(store->close());
    settleAppWork();
    return held;
}

} // namespace vesk::test
