#pragma once

#include "client/packages/free_subscriptions/free_transport.h"

namespace vesk::test {

// For its lifetime the app's free-subscription transport holds the given settings: by default a usable client
// key and a host, as a build made with the makers' key has (nothing is sent to that host unless a test makes the
// app fetch). The settings from before come back at the end.
class FreeTransportKey {
public:
    explicit FreeTransportKey(FreeTransportSettings settings = withKey())
        : m_saved(VeskFreeTransport::instance().settings())
    {
        VeskFreeTransport::instance().setSettings(std::move(settings));
    }
    ~FreeTransportKey() { VeskFreeTransport::instance().setSettings(m_saved); }
    FreeTransportKey(const FreeTransportKey &) = delete;
    FreeTransportKey &operator=(const FreeTransportKey &) = delete;

    static FreeTransportSettings withKey()
    {
        FreeTransportSettings settings;
        settings.keyId = QStringLiteral("vesk-key-test0001");
        settings.clientKey = VeskFreeTransport::encode(QByteArray(32, 'k'));
        settings.hosts = { QStringLiteral("127.0.0.1:9") };
        return settings;
    }
    // A build made without the key.
    static FreeTransportSettings withoutKey() { return {}; }

private:
    FreeTransportSettings m_saved;
};

} // namespace vesk::test
