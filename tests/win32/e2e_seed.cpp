// The user's store for the package's end-to-end run under wine, written by the app's own store and nodes code:
// automatic connection at start, one node on a loopback port, fixed ports, look-ups that never leave this
// machine. Run under wine in the test's prefix before the packaged vesk.exe starts.
//   vesk-e2e-seed DOCUMENTS_FOLDER|- MIXED_PORT API_PORT NODE_PORT [AUTO_CONNECT(1|0) [CLOSE_TO_TRAY(1|0)]]
// "-" is the Documents folder the app itself uses.

#include "tests/support/seeded_user_store.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <cstdio>
#include <memory>

using namespace Qt::Literals::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 5 || arguments.size() > 7) {
        std::fprintf(stderr, "usage: vesk-e2e-seed DOCUMENTS_FOLDER|- MIXED_PORT API_PORT NODE_PORT [1|0 [1|0]]\n");
        return 2;
    }
    const QString folder = arguments[1] == u"-"_s
        ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
        : arguments[1];
    const bool autoConnect = arguments.size() < 6 || arguments[5] != u"0"_s;
    const int mixedPort = arguments[2].toInt();
    const int apiPort = arguments[3].toInt();
    const int nodePort = arguments[4].toInt();
    const std::size_t held = vesk::test::seedUserStore(folder, { mixedPort, apiPort, nodePort, autoConnect, std::nullopt });
    if (held != 1) {
        std::fprintf(stderr, "vesk-e2e-seed: the node was not imported\n");
        return 1;
    }
    if (arguments.size() == 7) {
        // The switch as the settings page stores it.
        vesk::BoxStore store(folder);
        vesk::Box *settings = vesk::test::runTask(store.openBox(u"settings"_s));
        vesk::test::runTask(vesk::AppStorage(*settings).setCloseToTray(arguments[6] != u"0"_s));
        vesk::test::runTask(store.close());
    }
    std::printf("vesk-e2e-seed: store written to %s\n", qPrintable(folder));
    return 0;
}
