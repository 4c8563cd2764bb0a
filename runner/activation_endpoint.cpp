/*
 * Opens the listening end through which a second start reaches the running instance, with the
 * mechanism chosen at compile time: a native window on Windows, a local socket elsewhere. Both
 * variants take over the handlers and return an endpoint only once it is listening, so the caller
 * holds either a working one or nullptr.
 */
#include "runner/activation_endpoint.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include "runner/native/windows/activation_window.h"
#else
#include "runner/local_activation_server.h"
#include "runner/native/linux/linux_single_instance.h"

#include <QString>
#endif

#include <cstdio>

namespace vesk::runner {

#ifdef Q_OS_WIN

namespace {

// Ties the native window's lifetime to the endpoint: destroying the endpoint destroys the window
// member with it.
class WindowEndpoint : public ActivationEndpoint {
public:
    explicit WindowEndpoint(ActivationHandlers handlers)
        : m_window({ std::move(handlers.activate), std::move(handlers.shutdownForUpdate) })
    { }
    bool create() { return m_window.create(); }

private:
    native::windows_impl::ActivationWindow m_window;
};

} // namespace

std::unique_ptr<ActivationEndpoint> openActivationEndpoint(ActivationHandlers handlers)
{
    auto endpoint = std::make_unique<WindowEndpoint>(std::move(handlers));
    if (!endpoint->create()) {
        std::fprintf(stderr, "vesk: cannot create the activation window\n");
        return nullptr;
    }
    return endpoint;
}

#else

std::unique_ptr<ActivationEndpoint> openActivationEndpoint(ActivationHandlers handlers)
{
    const auto folder = native::linux_impl::instanceFolder();
    if (!folder) {
        return nullptr;
    }
    const QString path = QString::fromStdString(native::linux_impl::instanceSocketPath(*folder).string());
    auto server = std::make_unique<LocalActivationServer>(std::move(handlers));
    // The server is still alive when its error string is read; returning nullptr then destroys it.
    if (!server->listen(path)) {
        std::fprintf(stderr, "vesk: cannot listen for second starts at %s: %s\n", path.toLocal8Bit().constData(),
            server->errorString().toLocal8Bit().constData());
        return nullptr;
    }
    return server;
}

#endif

} // namespace vesk::runner
