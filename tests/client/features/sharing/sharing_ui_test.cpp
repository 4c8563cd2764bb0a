// The sharing views driven by their keys as a user would, over the app's own networkSharingProvider.
#include "client/features/settings/ui/network_sharing_card.h"
#include "client/features/sharing/ui/network_sharing_footer.h"
#include "client/features/sharing/ui/sharing_controls.h"
#include "client/features/sharing/ui/sharing_node_control.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/snack_bar.h"
#include "tests/client/features/deployment/support/loopback_sshd.h"
#include "tests/client/features/sharing/sharing_test_support.h"

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <signal.h>

namespace vesk::network_sharing {
namespace {

using test::sharedServer;
using test::SharingScope;
using test::storedSharing;
using test::waitFor;

// The id ties a server record to the stored sharing list, and it ends the keys of that server's
// row, as in sharing-node-srv-1.
const QString kServer = QStringLiteral("srv-1");

// A window holding one view, as the page would.
class Window {
public:
    // The layout reparents the view, so the window owns it: pass a heap object and never delete it
    // in the test. The window is shown because isVisible() stays false for a child of a hidden
    // window.
    explicit Window(QWidget *view)
    {
        auto *column = new QVBoxLayout(&window);
        column->addWidget(view);
        window.resize(900, 700);
        window.show();
    }
    // Searches all descendants by object name. The result is null when no object has the key or
    // when the one that has it is not a T.
    template<typename T = QWidget> T *find(const QString &key) { return window.findChild<T *>(key); }
    // The ASSERT macros need a function returning void and leave only click(), so a test carries
    // on after a failed click until its own next check.
    void click(const QString &key)
    {
        QWidget *target = find(key);
        ASSERT_NE(target, nullptr) << key.toStdString();
        // Qt drops mouse input to a disabled widget, so without this check the click would do
        // nothing and show up only as a later timeout.
        ASSERT_TRUE(target->isEnabled()) << key.toStdString();
        // Real buttons are pressed through click(), which needs no geometry. Other widgets get a
        // synthesized press and release at their centre.
        if (auto *button = qobject_cast<QAbstractButton *>(target)) {
            button->click();
        } else {
            QTest::mouseClick(target, Qt::LeftButton);
        }
    }
    // True for as long as the dialog object exists under this window, hidden or not, so tests wait
    // for it to go instead of checking right after a button press.
    bool dialogShown() { return find(QStringLiteral("sharing-guidance-dialog")) != nullptr; }
    QString snack() { return currentSnackBarText(&window); }

    // Declared after the scope in the tests, a Window is destroyed first and takes its views with
    // it while the container they were built on still exists.
    QWidget window;
};

// Walks one switch through refuse, accept and turn off. The server is stored without the two flags
// that the next test sets, so switching on has to ask first.
TEST(SharingSettingsCard, GuidanceBeforeSharingWithoutAUsableLink)
{
    SharingScope scope({ sharedServer(kServer) }, storedSharing(false, {}));
    auto sharing = scope.loaded();
    Window page(new NetworkSharingSettings(*scope.container));
    auto *toggle = page.find<CompactSwitch>(QStringLiteral("network-sharing-settings-switch"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->value());

    page.click(QStringLiteral("network-sharing-settings-switch"));
    ASSERT_TRUE(waitFor([&] { return page.dialogShown(); }));
    page.click(QStringLiteral("sharing-guidance-cancel"));
    // Closing the dialog and returning the switch to off are awaited together, as neither has to
    // happen within the click itself. Only then is the state checked.
    ASSERT_TRUE(waitFor([&] { return !page.dialogShown() && !toggle->value(); }));
    EXPECT_FALSE(sharing->enabled());

    page.click(QStringLiteral("network-sharing-settings-switch"));
    ASSERT_TRUE(waitFor([&] { return page.dialogShown(); }));
    page.click(QStringLiteral("sharing-guidance-continue"));
    // The wait includes isEnabled() because the next click asserts it, and the switch may still be
    // waiting when enabled() already reads true.
    ASSERT_TRUE(waitFor([&] { return sharing->enabled() && toggle->value() && toggle->isEnabled(); }));

    // Turning it off never asks.
    page.click(QStringLiteral("network-sharing-settings-switch"));
    ASSERT_TRUE(waitFor([&] { return !sharing->enabled(); }));
    EXPECT_FALSE(page.dialogShown());
}

// Same start as the test above except for the two flags on the server, so the missing dialog can
// only come from them.
TEST(SharingSettingsCard, AUsableLinkNeedsNoGuidance)
{
    SharingScope scope({ sharedServer(kServer, true, true) }, storedSharing(false, {}));
    auto sharing = scope.loaded();
    Window page(new NetworkSharingSettings(*scope.container));
    page.click(QStringLiteral("network-sharing-settings-switch"));
    // Waiting for enabled() first gives the dialog check its meaning: by then the decision whether
    // to ask has been taken.
    ASSERT_TRUE(waitFor([&] { return sharing->enabled(); }));
    EXPECT_FALSE(page.dialogShown());
}

// Before the start-up has made the sharing state the card waits with its controls off, and still tells what its
// subnet field is for.
TEST(SharingSettingsCard, TheSubnetFieldIsLabelledBeforeTheStateExists)
{
    SharingScope scope({ sharedServer(kServer) }, storedSharing(false, {}));
    // Unlike the other tests this one never calls scope.loaded(), which is what leaves the card
    // without a state to read.
    Window page(new NetworkSharingSettings(*scope.container));
    auto *editor = page.find<QLineEdit>(QStringLiteral("network-sharing-lan-input"));
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(editor->isEnabled());
    auto *label = page.find<QLabel>(QStringLiteral("network-sharing-lan-label"));
    auto *note = page.find<QLabel>(QStringLiteral("network-sharing-lan-note"));
    ASSERT_NE(label, nullptr);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Allowed LAN subnets"));
    EXPECT_EQ(note->text(), QStringLiteral("Separate subnets with commas. LAN access is off by default."));
    EXPECT_TRUE(label->isVisible());
    EXPECT_TRUE(note->isVisible());
}

// The subnet text passes through three rules here: it is checked when LAN access is switched on,
// stored as typed while access is off, and read into the editor only at the start.
TEST(SharingSettingsCard, LanAccessAndTheSubnetEditor)
{
    SharingScope scope({ sharedServer(kServer) }, storedSharing(false, {}, false, QStringLiteral("10.9.0.0/16")));
    auto sharing = scope.loaded();
    Window page(new NetworkSharingSettings(*scope.container));
    auto *editor = page.find<QLineEdit>(QStringLiteral("network-sharing-lan-input"));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), QStringLiteral("10.9.0.0/16")) << "seeded from the stored text";

    // An invalid list with LAN access on is refused with its own message and changes nothing.
    editor->setText(QStringLiteral("8.8.8.0/24"));
    page.click(QStringLiteral("network-sharing-lan-switch"));
    ASSERT_TRUE(waitFor([&] { return !page.snack().isEmpty(); }));
    EXPECT_EQ(page.snack(), QStringLiteral("Only private LAN subnets are allowed"));
    EXPECT_FALSE(sharing->allowLan());
    auto *lan = page.find<CompactSwitch>(QStringLiteral("network-sharing-lan-switch"));
    // The switch is awaited, not read at once, because it has to fall back to the refused state's
    // value after the click.
    EXPECT_TRUE(waitFor([&] { return !lan->value(); }));

    // Saving with LAN access off stores the text unchecked.
    page.click(QStringLiteral("network-sharing-lan-save"));
    // The same text that was just refused is now stored, so a stored list is not proof of a valid
    // one. The check belongs to switching access on.
    ASSERT_TRUE(waitFor([&] { return sharing->lanNetworks() == QStringLiteral("8.8.8.0/24"); }));
    EXPECT_FALSE(sharing->allowLan());

    editor->setText(QStringLiteral("192.168.8.0/24"));
    // No save is clicked: the switch submits the editor's current text along with the new access
    // value, which is why lanNetworks() changes too.
    page.click(QStringLiteral("network-sharing-lan-switch"));
    ASSERT_TRUE(waitFor([&] { return sharing->allowLan() && lan->value(); }));
    EXPECT_EQ(sharing->lanNetworks(), QStringLiteral("192.168.8.0/24"));
    // Later changes of the stored text do not overwrite what the user typed.
    editor->setText(QStringLiteral("typing"));
    test::runTask(sharing->setLanAccess(false, QStringLiteral("10.1.0.0/16")));
    EXPECT_EQ(editor->text(), QStringLiteral("typing"));
}

// Starts with sharing on and one node enabled, then takes the network away beneath the card, which
// must swap from no error to an error without any click.
TEST(SharingSettingsCard, StatusLinesFollowTheState)
{
    SharingScope scope({ sharedServer(kServer) }, storedSharing(true, { kServer }));
    auto sharing = scope.loaded();
    Window page(new NetworkSharingSettings(*scope.container));
    auto *interface = page.find<QLabel>(QStringLiteral("network-sharing-interface"));
    auto *error = page.find<QLabel>(QStringLiteral("network-sharing-error"));
    ASSERT_TRUE(waitFor([&] { return interface->isVisible(); }));
    // The colon is the full-width character, so retyping this string with an ASCII colon makes the
    // comparison fail.
    EXPECT_EQ(interface->text(), QStringLiteral("Network interface：eth-test"));
    EXPECT_FALSE(error->isVisible());
    // Only the runner's answer changes here. The error has to reach the label through the state
    // noticing it, hence the wait.
    scope.runner.networkUp = false;
    ASSERT_TRUE(waitFor([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), QStringLiteral("No Ethernet or Wi-Fi connection is available"));
}

// The footer shows its status only as the second tooltip line, so each change of state is checked
// there as well as on the switch.
TEST(SharingFooter, StatusInTheTooltipAndTheQuickSwitch)
{
    SharingScope scope({ sharedServer(kServer, true, true) }, storedSharing(true, { kServer }));
    auto sharing = scope.loaded();
    auto *footer = new NetworkSharingFooter(*scope.container);
    Window page(footer);
    // The tooltip contains the online count, so it is compared only once the channel is up.
    // Earlier it could not yet read 1 online.
    ASSERT_TRUE(waitFor([&] { return sharing->onlineCount() == 1; }));
    EXPECT_EQ(footer->toolTip(), QStringLiteral("Local sharing\nSharing on · 1 online"));
    EXPECT_EQ(
        page.find<QLabel>(QStringLiteral("network-sharing-footer-title"))->text(), QStringLiteral("Local sharing"));

    QSignalSpy settings(footer, &NetworkSharingFooter::settingsRequested);
    // The click lands on the title label, yet the footer is what emits, exactly once: a press on
    // its child must not be swallowed or counted twice.
    QTest::mouseClick(page.find(QStringLiteral("network-sharing-footer-title")), Qt::LeftButton);
    EXPECT_EQ(settings.count(), 1);

    auto *quick = page.find<CompactSwitch>(QStringLiteral("network-sharing-quick-switch"));
    page.click(QStringLiteral("network-sharing-quick-switch"));
    // While sharing goes off the switch waits; it is usable again once that is done.
    ASSERT_TRUE(waitFor([&] { return !sharing->enabled() && !sharing->busy() && quick->isEnabled(); }));
    EXPECT_FALSE(quick->value());
    EXPECT_EQ(footer->toolTip(), QStringLiteral("Local sharing\nSharing off"));
    page.click(QStringLiteral("network-sharing-quick-switch"));
    // enabled() alone would be too early, since the channel comes online after sharing is on.
    // Reaching one online again shows the node's own setting survived the off and on.
    ASSERT_TRUE(waitFor([&] { return sharing->enabled() && sharing->onlineCount() == 1; }));
    EXPECT_FALSE(page.dialogShown()) << "a usable link exists";
}

// Two rows with different obstacles: srv-2 is not deployed, srv-1 is ready but sharing is off.
// Readiness is judged first, so srv-2 gets a message and no dialog.
TEST(SharingNodeControl, ReadinessAndGuidance)
{
    auto pending = sharedServer(QStringLiteral("srv-2"));
    pending.status = QStringLiteral("pending");
    SharingScope scope({ sharedServer(kServer), pending }, storedSharing(false, {}));
    auto sharing = scope.loaded();
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->addWidget(sharingNodeControl(*scope.container, scope.deployments()->server(kServer)));
    layout->addWidget(sharingNodeControl(*scope.container, pending));
    Window page(column);

    auto *status = page.find<QLabel>(QStringLiteral("sharing-node-status-srv-1"));
    // The part before the dot is not the server's name: the end-to-end test expects the same
    // test-host for a server named Loopback.
    EXPECT_EQ(status->text(), QStringLiteral("test-host · Enable local network sharing using the bottom-left switch"));

    // click() requires an enabled target, so an undeployed server's switch must stay clickable and
    // explain itself instead of being greyed out.
    page.click(QStringLiteral("sharing-node-srv-2"));
    ASSERT_TRUE(waitFor([&] { return !page.snack().isEmpty(); }));
    EXPECT_EQ(page.snack(), QStringLiteral("Deploy and verify this server before connecting the local network."));
    EXPECT_FALSE(page.dialogShown());

    // Sharing is off: the guidance comes first, and cancelling leaves both off.
    hideSnackBar(&page.window);
    page.click(QStringLiteral("sharing-node-srv-1"));
    ASSERT_TRUE(waitFor([&] { return page.dialogShown(); }));
    page.click(QStringLiteral("sharing-guidance-cancel"));
    auto *toggle = page.find<CompactSwitch>(QStringLiteral("sharing-node-srv-1"));
    ASSERT_TRUE(waitFor([&] { return !page.dialogShown() && !toggle->value() && toggle->isEnabled(); }));
    EXPECT_FALSE(sharing->enabled());
    // Both values matter: accepting the node and then failing to undo it on cancel would leave it
    // to connect as soon as sharing is switched on elsewhere.
    EXPECT_FALSE(sharing->nodeEnabled(kServer));
}

// Puts the card, the footer and a row in one window over one state, so a single slow operation
// shows which controls each of them locks.
TEST(SharingSettingsCard, WhileBusyOnlyTurningSharingOffStaysUsable)
{
    // A service program whose installation takes a while keeps the state busy.
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("vesk-sharing-service"));
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script drains its input so that the writer never meets a closed pipe, sleeps three
    // seconds for install only, and answers every call with an empty JSON object.
    script.write("#!/bin/sh\ncat >/dev/null\n[ \"$1\" = install ] && sleep 3\nprintf '{}'\n");
    // Closing flushes the text, and Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    SharingScope scope({ sharedServer(kServer) }, storedSharing(true, { kServer }), program);
    auto sharing = scope.loaded();
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->addWidget(new NetworkSharingSettings(*scope.container));
    layout->addWidget(new NetworkSharingFooter(*scope.container));
    layout->addWidget(sharingNodeControl(*scope.container, scope.deployments()->server(kServer)));
    Window page(column);

    page.click(QStringLiteral("network-sharing-service-switch"));
    // The checks below must all run inside the script's three seconds, so nothing slow belongs
    // between this wait and the last of them.
    ASSERT_TRUE(waitFor([&] { return sharing->busy(); }));
    // The result of find() is used without a null check, so a renamed key crashes here instead of
    // failing an expectation.
    const auto usable = [&](const char *key) { return page.find(QString::fromLatin1(key))->isEnabled(); };
    EXPECT_TRUE(usable("network-sharing-settings-switch"));
    EXPECT_TRUE(usable("network-sharing-quick-switch"));
    EXPECT_FALSE(usable("network-sharing-service-switch"));
    EXPECT_FALSE(usable("network-sharing-lan-switch"));
    EXPECT_FALSE(usable("network-sharing-lan-save"));
    EXPECT_FALSE(usable("sharing-node-srv-1"));

    // The installed service never shows up: the mode stays local and the service's text is shown.
    ASSERT_TRUE(waitFor([&] { return !sharing->busy(); }));
    EXPECT_FALSE(sharing->serviceMode());
    EXPECT_EQ(page.snack(), serviceErrorText());
    EXPECT_TRUE(waitFor([&] { return usable("network-sharing-service-switch") && usable("sharing-node-srv-1"); }));
    auto *service = page.find<CompactSwitch>(QStringLiteral("network-sharing-service-switch"));
    EXPECT_TRUE(waitFor([&] { return !service->value(); })) << "the switch returns to the mode in force";
}

// Rows append these texts to their prefix: online gives the "test-host · Tunnel online" that the
// end-to-end test waits for.
TEST(SharingLabels, EveryChannelState)
{
    QWidget context;
    EXPECT_EQ(sharingStateLabel(&context, SharingChannelState::off), QStringLiteral("Tunnel off"));
    EXPECT_EQ(sharingStateLabel(&context, SharingChannelState::connecting), QStringLiteral("Connecting"));
    EXPECT_EQ(sharingStateLabel(&context, SharingChannelState::online), QStringLiteral("Tunnel online"));
    EXPECT_EQ(sharingStateLabel(&context, SharingChannelState::offline), QStringLiteral("Offline · Retrying"));
}

} // namespace
} // namespace vesk::network_sharing

// ---- the whole road against a real sshd on loopback

namespace vesk::network_sharing {
namespace {

// A file that cannot be opened reads as empty. The callers then see a hash of no bytes or a
// missing account name, not an error about the file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A server deployed over SSH, then connected to this computer from its card's switch: sharing is switched on through
// the guidance, the device's account is prepared over the control forward (SSH through the tunnel core), and the
// tunnel comes up healthy; a killed core shows and recovers.
TEST(SharingEndToEnd, ConnectADeployedServerFromItsCard)
{
    // Declared before the scope, so the server outlives everything that may still hold an SSH
    // connection to it.
    test::LoopbackSshd sshd;
    QString error;
    ASSERT_TRUE(sshd.start(&error)) << error.toStdString();
    QTemporaryDir records;
    // Set before the scope exists, because child processes inherit the environment as it is when
    // they start. The records found here later identify the tunnel process.
    qputenv("FAKE_TUNNEL_RECORD_DIR", records.path().toUtf8());

    SharingScope scope({}, storedSharing(false, {}));
    auto sharing = scope.loaded();
    auto deployments = scope.deployments();
    // The address uses the reserved .invalid domain, which never resolves. The digest is computed
    // from the fake script on disk, so editing that script needs no change here.
    deployments->setInstallerSource(
        { QStringLiteral("https://installer.example.invalid/XTLS/Xray-install/raw/4f2a/install-release.sh"),
            QString::fromLatin1(QCryptographicHash::hash(
                readFile(sshd.hostPath(QStringLiteral("/usr/local/share/vesk-fakes/install-release.sh"))),
                QCryptographicHash::Sha256)
                                    .toHex()),
            QStringLiteral("v26.3.27") });
    deployment::DeploymentServer record;
    record.id = QStringLiteral("loopback");
    record.name = QStringLiteral("Loopback");
    record.host = QStringLiteral("127.0.0.1");
    record.username = QStringLiteral("root");
    record.password = test::LoopbackSshd::rootPassword();
    record.sshPort = sshd.port();
    record.port = 443;
    record.sni = QStringLiteral("www.example.com");
    // Taken from the running server, so the record carries its actual host key fingerprint before
    // the first connection.
    record.fingerprint = sshd.hostFingerprint();
    // deploy() takes only an id, so the record has to be saved first.
    test::runTask(deployments->save(record));
    test::runTask(deployments->deploy(record.id));
    ASSERT_TRUE(deployments->server(record.id).isReady()) << deployments->server(record.id).lastError.toStdString();

    // The server is read back because the local record is still the copy from before deployment,
    // and its row would count as not ready.
    Window page(sharingNodeControl(*scope.container, deployments->server(record.id)));
    page.click(QStringLiteral("sharing-node-loopback"));
    ASSERT_TRUE(waitFor([&] { return page.dialogShown(); }));
    page.click(QStringLiteral("sharing-guidance-continue"));

    auto *status = page.find<QLabel>(QStringLiteral("sharing-node-status-loopback"));
    // The long limit covers account preparation over SSH and the start of the tunnel. On failure
    // the row's text and the server's last error are printed.
    ASSERT_TRUE(waitFor([&] { return sharing->canUse(record.id, sharing->deviceId()); }, 60000))
        << status->text().toStdString() << " / " << deployments->server(record.id).lastError.toStdString();
    EXPECT_TRUE(sharing->enabled());
    EXPECT_TRUE(sharing->nodeEnabled(record.id));
    EXPECT_TRUE(waitFor([&] { return status->text() == QStringLiteral("test-host · Tunnel online"); }));
    // The device's account is on the server, and the record names this device's share.
    const auto shares = deployments->server(record.id).networkShares;
    // Fatal on purpose, as front() on an empty list would be undefined behaviour.
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares.front().deviceId, sharing->deviceId());
    EXPECT_TRUE(readFile(sshd.hostPath(QStringLiteral("/usr/local/etc/xray/config.json")))
                    .contains((QStringLiteral("vesk-share-device-") + sharing->deviceId()).toUtf8()));

    // The tunnel core dies: the row stops claiming a usable tunnel, and the next pass brings it back.
    std::int64_t tunnel = 0;
    // Each record is named after its process, so 4711.json yields 4711. Other cores may have left
    // records too, and the tag of the first inbound picks out the tunnel.
    for (const QString &name : QDir(records.path()).entryList({ QStringLiteral("*.json") }, QDir::Files)) {
        const Json core = Json::parse(readFile(records.filePath(name)).toStdString());
        if (core["config"]["inbounds"][0]["tag"] == "probe-local") {
            tunnel = QFileInfo(name).baseName().toLongLong();
        }
    }
    // Guards the kill below: with process id 0, the signal would go to the test's whole process
    // group.
    ASSERT_GT(tunnel, 0);
    ::kill(pid_t(tunnel), SIGKILL);
    // The outage has to be seen first. Waiting for canUse() straight away could succeed on the old
    // value and prove no recovery.
    ASSERT_TRUE(waitFor([&] { return !sharing->canUse(record.id, sharing->deviceId()); }));
    ASSERT_TRUE(waitFor([&] { return sharing->canUse(record.id, sharing->deviceId()); }, 30000));
    // The variable belongs to the whole process, and later tests would otherwise start cores that
    // record into a deleted directory.
    qunsetenv("FAKE_TUNNEL_RECORD_DIR");
}

} // namespace
} // namespace vesk::network_sharing
