// The nodes page as a user drives it, offscreen, over the app's real providers: the store in a temporary
// folder, node tests through the stand-in core, a subscription from a loopback server.

#include "client/core/storage/nodes_cache.h"
#include "client/features/connect/subscription/subscription_connection_progress.h"
#include "client/features/connect/ui/subscription_connect_button.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/nodes/ui/add_node_menu.h"
#include "client/features/nodes/ui/node_link_actions.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/features/nodes/ui/nodes_table_accessibility.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/features/nodes/ui/sidebar_free_import_banner.h"
#include "client/features/nodes/ui/subscriptions_view.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "tests/support/app_look.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/support/wait_until.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

namespace vesk {
namespace {

using test::runTask;

template<typename T> T *find(QWidget *root, const QString &name)
{
    return root->findChild<T *>(name);
}

QString trojan(const QString &name, int port)
{
    return QStringLiteral("trojan://pw-%1@127.0.0.1:%2?sni=localhost#%1").arg(name).arg(port);
}

// A PNG of the QR code of `text`: 8 px modules and a quiet zone of four modules.
QString writeQrImage(const QString &folder, const QString &text)
{
    const auto modules = nodeLinkQrModules(text);
    const int count = int(modules->size());
    QImage image((count + 8) * 8, (count + 8) * 8, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < count; ++y) {
        for (int x = 0; x < count; ++x) {
            if ((*modules)[size_t(y)][size_t(x)]) {
                for (int dy = 0; dy < 8; ++dy) {
                    for (int dx = 0; dx < 8; ++dx) {
                        image.setPixel((x + 4) * 8 + dx, (y + 4) * 8 + dy, qRgb(0, 0, 0));
                    }
                }
            }
        }
    }
    const QString path = folder + QStringLiteral("/code.png");
    image.save(path);
    return path;
}

class NodesPageTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        ConnectionFixture::SetUp();
        qputenv("STANDIN_DEFAULT_DELAY", "40");
        m_window = std::make_unique<QWidget>();
        m_window->resize(1280, 800);
        auto *column = new QVBoxLayout(m_window.get());
        column->setContentsMargins(0, 0, 0, 0);
        m_screen = new NodesScreen(*m_container);
        column->addWidget(m_screen);
        m_window->show();
        runTask(m_container->read(nodesProvider)->loaded());
    }
    void TearDown() override
    {
        m_window.reset();
        setQrImagePicker({});
        qunsetenv("STANDIN_DEFAULT_DELAY");
        ConnectionFixture::TearDown();
    }

    NodesTable *table() const { return m_screen->myNodesTable(); }
    std::vector<Node> stored() const { return m_container->read(nodesProvider)->nodes(); }
    QPoint cellPoint(int row) const
    {
        return table()->rowRect(table()->model()->visibleNode(row).id).topLeft() + QPoint(260, 27);
    }
    void openMenuEntry(const QString &key)
    {
        auto *menu = find<AddNodeMenu>(m_screen, QStringLiteral("add-node-menu"));
        ASSERT_NE(menu, nullptr);
        QTest::mouseClick(menu, Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([menu] { return menu->menu() != nullptr; }));
        QAction *action = menu->menu()->findChild<QAction *>(key);
        ASSERT_NE(action, nullptr) << key.toStdString();
        action->trigger();
        menu->menu()->close();
    }
    AddNodeDialog *dialog() const { return find<AddNodeDialog>(m_window.get(), QStringLiteral("node-import-dialog")); }
    // Puts `text` in the import dialog's links box and waits until the preview shows what it reads.
    void enterLinks(const QString &text) const
    {
        find<QPlainTextEdit>(dialog(), QStringLiteral("node-import-links"))->setPlainText(text);
        ASSERT_TRUE(test::waitUntil([this] { return !dialog()->parsePending(); }));
    }

    std::unique_ptr<QWidget> m_window;
    NodesScreen *m_screen = nullptr;
};

TEST_F(NodesPageTest, ImportTestSortSelectCopyReorderAndDeleteAsAUserWould)
{
    const int port = test::freePort();
    const QStringList links { trojan(QStringLiteral("alpha"), port), trojan(QStringLiteral("bravo"), port + 1),
        trojan(QStringLiteral("charlie"), port + 2) };

    // Three pasted links are previewed, then imported into the table.
    openMenuEntry(QStringLiteral("node-menu-import-links"));
    ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
    enterLinks(links.join(QLatin1Char('\n')));
    ASSERT_EQ(dialog()->preview().size(), 3u);
    EXPECT_EQ(find<QLabel>(dialog(), QStringLiteral("node-import-count"))->text(), QStringLiteral("3 nodes"));
    QTest::mouseClick(find<QPushButton>(dialog(), QStringLiteral("node-import-submit")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([this] { return table()->model()->visibleCount() == 3 && dialog() == nullptr; }));
    EXPECT_EQ(currentSnackBarText(m_screen), QStringLiteral("Imported 3 nodes (duplicates skipped)"));
    EXPECT_EQ(m_screen->countsText(), QStringLiteral("Total 3 · 0 online"));

    // One more from a QR image made here.
    QTemporaryDir images;
    const QString qrLink = trojan(QStringLiteral("delta"), port + 3);
    const QString image = writeQrImage(images.path(), qrLink);
    setQrImagePicker([image](QWidget *) -> QCoro::Task<std::optional<QString>> { co_return image; });
    openMenuEntry(QStringLiteral("node-menu-import-qr-image"));
    ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr && dialog()->preview().size() == 1; }));
    QTest::mouseClick(find<QPushButton>(dialog(), QStringLiteral("node-import-submit")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([this] { return table()->model()->visibleCount() == 4; }));
    EXPECT_EQ(stored().back().link, qrLink);

    // A subscription from a loopback server shows in its tab, not among my nodes.
    const QString payload
        = trojan(QStringLiteral("sub-one"), port + 4) + QLatin1Char('\n') + trojan(QStringLiteral("sub-two"), port + 5);
    test::OriginServer server(payload.toUtf8().toBase64().toStdString(), "/sub");
    runTask(m_container->read(nodesServiceProvider)->addSubscription(21600, QStringLiteral("Loopback"), server.url()));
    runTask(m_container->read(nodesProvider)->refresh());
    m_container->read(subscriptionsProvider)->reload();
    ASSERT_TRUE(
        test::waitUntil([this] { return m_container->read(subscriptionsProvider)->subscriptions().size() == 1; }));
    const NodeSubscription subscription = m_container->read(subscriptionsProvider)->subscriptions().front();
    auto *tabs = find<QTabBar>(m_screen, QStringLiteral("nodes-tabs"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Subscriptions (1)"));
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("My nodes (4)"));
    ASSERT_NE(m_screen->subscriptionsView()->section(subscription.id), nullptr);
    EXPECT_TRUE(
        m_screen->subscriptionsView()->section(subscription.id)->detailText().startsWith(QStringLiteral("Nodes 2 · ")));
    EXPECT_EQ(m_screen->countsText(), QStringLiteral("Total 6 · 0 online"));
    EXPECT_EQ(m_screen->footerText(), QStringLiteral("Showing 4 / Total 4"));

    // Test all against the stand-in core: the progress bar shows while it runs, then latencies appear.
    std::map<QString, int> delays;
    const std::vector<Node> all = stored();
    for (size_t i = 0; i < all.size(); ++i) {
        delays[QStringLiteral("vesk-probe-%1-%2").arg(all[i].id).arg(i)] = 30 + int((all.size() - i) * 17);
    }
    writeDelays(delays);
    bool progressShown = false;
    QObject::connect(m_container->read(nodeTestProgressProvider).get(), &Notifier::changed, m_screen, [&] {
        progressShown = progressShown || find<QWidget>(m_screen, QStringLiteral("nodes-test-progress"))->isVisible();
    });
    QTest::mouseClick(find<QWidget>(m_screen, QStringLiteral("nodes-test-all")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [this] {
            const std::vector<Node> nodes = stored();
            return !m_container->read(nodeTestProgressProvider)->value().isRunning
                && std::all_of(nodes.begin(), nodes.end(), [](const Node &node) { return node.latencyMs > 0; });
        },
        120000));
    EXPECT_TRUE(progressShown);
    ASSERT_TRUE(test::waitUntil([this] { return currentSnackBarText(m_screen) == QStringLiteral("Check complete"); }));
    EXPECT_EQ(m_screen->countsText(), QStringLiteral("Total 6 · 6 online"));

    // Sorting by connection latency orders the rows by it.
    QTest::mouseClick(find<QWidget>(table(), QStringLiteral("node-sort-connection")), Qt::LeftButton);
    const std::vector<Node> sorted = table()->model()->visibleNodes();
    ASSERT_EQ(sorted.size(), 4u);
    for (size_t i = 1; i < sorted.size(); ++i) {
        EXPECT_LE(sorted[i - 1].latencyMs, sorted[i].latencyMs);
    }

    // Click, Shift-click and Ctrl+C: the clipboard holds both links in the shown order.
    QWidget *viewport = table()->list()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, cellPoint(0));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, cellPoint(1));
    EXPECT_EQ(table()->model()->selectedIds().size(), 2u);
    QTest::keyClick(table()->list(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), sorted[0].link + QLatin1Char('\n') + sorted[1].link);

    // Dragging the first row below the third stores the shown order with the move, and the sort is gone.
    const std::vector<qint64> expected { sorted[1].id, sorted[2].id, sorted[0].id, sorted[3].id };
    const QPoint grip = table()->list()->dragHandleRect(0).center();
    const QRect third = table()->rowRect(sorted[2].id);
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, grip);
    QTest::mouseMove(viewport, QPoint(grip.x(), third.center().y()));
    QTest::mouseMove(viewport, QPoint(grip.x(), third.bottom() - 4));
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, QPoint(grip.x(), third.bottom() - 4));
    EXPECT_EQ(table()->model()->connectionSort(), NodeLatencySort::none);
    const auto ownOrder = [](const std::vector<Node> &nodes, const std::set<qint64> &subscribed) {
        std::vector<qint64> ids;
        for (const Node &node : nodes) {
            if (!subscribed.count(node.id)) {
                ids.push_back(node.id);
            }
        }
        return ids;
    };
    const std::set<qint64> subscribed(subscription.nodeIds.begin(), subscription.nodeIds.end());
    ASSERT_TRUE(test::waitUntil([&] { return ownOrder(stored(), subscribed) == expected; }));
    {
        // A fresh app state over the same store reads the same order.
        ProviderContainer restarted;
        restarted.overrideWith(runnerMessengerProvider, borrowMessenger(m_runner.appEnd()));
        std::shared_ptr<NodesNotifier> nodes = restarted.read(nodesProvider);
        EXPECT_EQ(ownOrder(runTask(nodes->loaded()), subscribed), expected);
        nodes->dispose();
        restarted.dispose();
    }

    // Delete on a selected row asks first; confirming deletes it.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, cellPoint(0));
    const qint64 doomed = table()->model()->visibleNode(0).id;
    QTest::keyClick(table()->list(), Qt::Key_Delete);
    QWidget *confirm = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        confirm = find<QPushButton>(m_window.get(), QStringLiteral("node-delete-confirm"));
        return confirm != nullptr && confirm->isVisible() && confirm->width() > 0;
    }));
    EXPECT_TRUE(find<QLabel>(m_window.get(), QStringLiteral("node-delete-body"))
                    ->text()
                    .startsWith(QStringLiteral("Delete \"")));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [&] { return find<QPushButton>(m_window.get(), QStringLiteral("node-delete-confirm")) == nullptr; }));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const std::vector<Node> nodes = stored();
            return std::none_of(nodes.begin(), nodes.end(), [doomed](const Node &node) { return node.id == doomed; });
        },
        90000))
        << currentSnackBarText(m_screen).toStdString();
    EXPECT_EQ(table()->model()->visibleCount(), 3);
}

TEST_F(NodesPageTest, ImportDialogShowsParseErrorsAndQrFailuresAreExplained)
{
    openMenuEntry(QStringLiteral("node-menu-import-links"));
    ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
    auto *submit = find<QPushButton>(dialog(), QStringLiteral("node-import-submit"));
    enterLinks(QStringLiteral("  \n "));
    EXPECT_TRUE(dialog()->preview().empty());
    EXPECT_TRUE(dialog()->errorText().isEmpty());
    EXPECT_FALSE(submit->isEnabled());
    // The bad third line is named even though the second is blank.
    enterLinks(trojan(QStringLiteral("a"), 1000) + QStringLiteral("\n\nnot a link"));
    EXPECT_TRUE(dialog()->preview().empty());
    EXPECT_TRUE(dialog()->errorText().contains(QStringLiteral("3"))) << dialog()->errorText().toStdString();
    EXPECT_FALSE(submit->isEnabled());
    // One link twice: one row, and its name is offered for editing.
    enterLinks(trojan(QStringLiteral("same"), 1000) + QLatin1Char('\n') + trojan(QStringLiteral("same"), 1000));
    EXPECT_EQ(dialog()->preview().size(), 1u);
    EXPECT_EQ(find<QLineEdit>(dialog(), QStringLiteral("node-edit-name"))->text(), QStringLiteral("same"));
    EXPECT_TRUE(submit->isEnabled());
    QTest::mouseClick(find<QPushButton>(dialog(), QStringLiteral("node-import-cancel")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
    EXPECT_TRUE(stored().empty());

    // A file that is no image, and an image without a code, each get their own message.
    QTemporaryDir files;
    const QString text = files.filePath(QStringLiteral("notes.png"));
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("hello");
    }
    const QString blank = files.filePath(QStringLiteral("blank.png"));
    QImage white(200, 200, QImage::Format_RGB32);
    white.fill(Qt::white);
    ASSERT_TRUE(white.save(blank));
    const std::vector<std::pair<QString, QString>> cases {
        { text, QStringLiteral("Cannot read this image. Choose a PNG, JPG or another supported image.") },
        { blank, QStringLiteral("No QR code found. Choose an image with a clear, complete QR code.") },
        { files.filePath(QStringLiteral("missing.png")),
            QStringLiteral("Cannot read the QR image. Please choose it again.") },
    };
    for (const auto &[path, message] : cases) {
        setQrImagePicker([path](QWidget *) -> QCoro::Task<std::optional<QString>> { co_return path; });
        openMenuEntry(QStringLiteral("node-menu-import-qr-image"));
        EXPECT_TRUE(test::waitUntil([&, message = message] { return currentSnackBarText(m_screen) == message; }))
            << currentSnackBarText(m_screen).toStdString();
        auto *menu = find<AddNodeMenu>(m_screen, QStringLiteral("add-node-menu"));
        EXPECT_TRUE(test::waitUntil([menu] { return !menu->importingQr() && menu->isEnabled(); }));
        hideSnackBar(m_screen);
    }
    // Cancelling the picker shows nothing and leaves the menu usable.
    setQrImagePicker([](QWidget *) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
    openMenuEntry(QStringLiteral("node-menu-import-qr-image"));
    auto *menu = find<AddNodeMenu>(m_screen, QStringLiteral("add-node-menu"));
    EXPECT_TRUE(test::waitUntil([menu] { return !menu->importingQr(); }));
    EXPECT_TRUE(currentSnackBarText(m_screen).isEmpty());
    EXPECT_EQ(dialog(), nullptr);
}

// The file dialog the QR import opens, once it is shown.
QFileDialog *shownFileDialog(QWidget *window)
{
    QFileDialog *dialog = nullptr;
    const bool shown = test::waitUntil([&] {
        dialog = window->findChild<QFileDialog *>(QStringLiteral("node-qr-image-picker"));
        return dialog && dialog->isVisible();
    });
    return shown ? dialog : nullptr;
}

// The QR import through the file dialog itself, as a user meets it: Cancel, and closing the dialog, end the import
// with nothing shown and the menu usable at once; the code Vesk shows for a node ("Share QR code"), saved as a
// picture and chosen in the dialog, brings that node back.
TEST_F(NodesPageTest, AQrImageChosenInTheFileDialogImportsTheNodeItsCodeShows)
{
    const QString link = QStringLiteral("socks5://127.0.0.1:18480#From%20QR");
    runTask(m_container->read(nodesProvider)->importNodes(link, QString()));
    ASSERT_TRUE(test::waitUntil([this] { return table()->model()->visibleCount() == 1; }));
    const Node shared = stored().front();
    auto *menu = find<AddNodeMenu>(m_screen, QStringLiteral("add-node-menu"));

    // Cancel, and closing the dialog: nothing happens, and the menu opens again at once.
    const std::vector<std::function<void(QFileDialog *)>> leave {
        [](QFileDialog *picker) {
            auto *buttons = picker->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
            ASSERT_NE(buttons, nullptr);
            QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        },
        [](QFileDialog *picker) { picker->close(); },
    };
    for (const auto &way : leave) {
        openMenuEntry(QStringLiteral("node-menu-import-qr-image"));
        EXPECT_TRUE(menu->importingQr());
        QFileDialog *picker = shownFileDialog(m_window.get());
        ASSERT_NE(picker, nullptr);
        way(picker);
        EXPECT_TRUE(test::waitUntil([menu] { return !menu->importingQr() && menu->isEnabled(); }));
        EXPECT_EQ(dialog(), nullptr);
        EXPECT_TRUE(currentSnackBarText(m_screen).isEmpty());
    }

    // The node's code as its share dialog shows it, saved as a picture.
    QTest::mouseClick(table()->list()->viewport(), Qt::RightButton, Qt::NoModifier, cellPoint(0));
    QMenu *context = table()->list()->contextMenu();
    ASSERT_NE(context, nullptr);
    context->findChild<QAction *>(QStringLiteral("node-menu-share"))->trigger();
    context->close();
    QWidget *code = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        code = find<QWidget>(m_window.get(), QStringLiteral("node-share-qr"));
        return code && code->isVisible();
    }));
    QTemporaryDir pictures;
    const QString picture = pictures.filePath(QStringLiteral("shared node.png"));
    ASSERT_TRUE(code->grab().save(picture));
    QTest::mouseClick(find<QPushButton>(m_window.get(), QStringLiteral("node-qr-close")), Qt::LeftButton);
    runTask(m_container->read(nodesProvider)->deleteNode(shared.id));
    ASSERT_TRUE(test::waitUntil([this] { return stored().empty(); }));

    // Chosen in the dialog: the picture's path pasted into its file name box, then Enter. The import-links dialog
    // previews the node, and importing it brings the node back as it was.
    openMenuEntry(QStringLiteral("node-menu-import-qr-image"));
    QFileDialog *picker = shownFileDialog(m_window.get());
    ASSERT_NE(picker, nullptr);
    auto *name = picker->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    QApplication::clipboard()->setText(picture);
    QTest::keySequence(name, QKeySequence::Paste);
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr && dialog()->preview().size() == 1; }));
    EXPECT_FALSE(menu->importingQr());
    EXPECT_EQ(dialog()->preview().front().link, link);
    QTest::mouseClick(find<QPushButton>(dialog(), QStringLiteral("node-import-submit")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([this] { return stored().size() == 1 && dialog() == nullptr; }));
    EXPECT_EQ(stored().front().link, shared.link);
    EXPECT_EQ(stored().front().name, shared.name);
    EXPECT_EQ(stored().front().protocol, NodeProtocol::socks5);
    EXPECT_EQ(currentSnackBarText(m_screen), QStringLiteral("Imported 1 nodes (duplicates skipped)"));
}

// Nodes stored as they are, without reading links, so that any field can be set.
std::vector<Node> seeded()
{
    std::vector<Node> nodes;
    const std::vector<std::tuple<const char *, NodeProtocol, NodeIpType, const char *>> rows {
        { "vision", NodeProtocol::vlessVision, NodeIpType::idc, "vless://a@10.0.0.1:443#vision" },
        { "reality", NodeProtocol::vlessReality, NodeIpType::home, "vless://b@10.0.0.2:443#reality" },
        { "trojan", NodeProtocol::trojan, NodeIpType::idc, "trojan://e@10.0.0.3:443#trojan" },
        { "sub-a", NodeProtocol::hysteria2, NodeIpType::idc, "hysteria2://c@10.0.0.4:443#sub-a" },
        { "sub-b", NodeProtocol::trojan, NodeIpType::home, "trojan://d@10.0.0.5:443#sub-b" },
    };
    qint64 id = 1;
    for (const auto &[name, protocol, ipType, link] : rows) {
        Node node;
        node.id = id++;
        node.name = QString::fromUtf8(name);
        node.protocol = protocol;
        node.ipType = ipType;
        node.country = QStringLiteral("jp");
        node.server = QStringLiteral("10.0.0.%1").arg(node.id);
        node.port = 443;
        node.link = QString::fromUtf8(link);
        node.latencyMs = node.id == 1 ? 0 : 50;
        nodes.push_back(node);
    }
    return nodes;
}

Json subscriptionRecord(qint64 id, const QString &name, std::vector<qint64> nodeIds)
{
    NodeSubscription subscription;
    subscription.id = id;
    subscription.name = name;
    subscription.url = QStringLiteral("http://127.0.0.1:9/%1").arg(id);
    subscription.nodeIds = std::move(nodeIds);
    return subscription.toJson();
}

class NodesPageGesturesTest : public NodesPageTest {
protected:
    void SetUp() override
    {
        NodesPageTest::SetUp();
        runTask(m_container->read(nodesCacheProvider)
                    ->writeNodeSnapshot(nodeMaps(seeded()),
                        { subscriptionRecord(11, QStringLiteral("First"), { 4, 5 }),
                            subscriptionRecord(12, QStringLiteral("Second"), { 5 }),
                            subscriptionRecord(13, QStringLiteral("Gone"), { 99 }) }));
        runTask(m_container->read(nodesProvider)->refresh());
        m_container->read(subscriptionsProvider)->reload();
        ASSERT_TRUE(test::waitUntil([this] { return table()->model()->visibleCount() == 3; }))
            << table()->model()->visibleCount() << " of " << stored().size();
    }
    QMenu *rightClick(int row)
    {
        QTest::mouseClick(table()->list()->viewport(), Qt::RightButton, Qt::NoModifier, cellPoint(row));
        return table()->list()->contextMenu();
    }
    static bool enabled(QMenu *menu, const char *key)
    {
        QAction *action = menu->findChild<QAction *>(QString::fromLatin1(key));
        return action && action->isEnabled();
    }
};

TEST_F(NodesPageGesturesTest, ContextMenuKeysAndFilterChips)
{
    QWidget *viewport = table()->list()->viewport();
    // A right click on an unselected row makes it the only selection; one target can be used and shared.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, cellPoint(0));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, cellPoint(1));
    QMenu *menu = rightClick(2);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(table()->model()->selectedIds(), (std::set<qint64> { 3 }));
    EXPECT_TRUE(enabled(menu, "node-menu-enable"));
    EXPECT_TRUE(enabled(menu, "node-menu-copy"));
    EXPECT_TRUE(enabled(menu, "node-menu-share"));
    EXPECT_TRUE(enabled(menu, "node-menu-ping"));
    menu->close();

    // On a selected row the whole selection stays: two targets allow no use and no sharing. Node 1 failed its
    // last test, so even alone it could not be used.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, cellPoint(0));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, cellPoint(1));
    menu = rightClick(0);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(table()->model()->selectedIds(), (std::set<qint64> { 1, 2 }));
    EXPECT_FALSE(enabled(menu, "node-menu-enable"));
    EXPECT_TRUE(enabled(menu, "node-menu-copy"));
    EXPECT_FALSE(enabled(menu, "node-menu-share"));
    EXPECT_TRUE(enabled(menu, "node-menu-delete"));
    menu->findChild<QAction *>(QStringLiteral("node-menu-copy"))->trigger();
    menu->close();
    EXPECT_EQ(QApplication::clipboard()->text(),
        QStringLiteral("vless://a@10.0.0.1:443#vision\nvless://b@10.0.0.2:443#reality"));

    // Escape clears, Ctrl+A selects every row; Delete with nothing selected asks nothing.
    QTest::keyClick(table()->list(), Qt::Key_Escape);
    EXPECT_TRUE(table()->model()->selectedIds().empty());
    QTest::keyClick(table()->list(), Qt::Key_Delete);
    QTest::qWait(50);
    EXPECT_EQ(find<QWidget>(m_window.get(), QStringLiteral("node-delete-dialog")), nullptr);
    QTest::keyClick(table()->list(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(table()->model()->selectedIds().size(), 3u);
    // Deleting several asks with their count; cancelling deletes nothing.
    QTest::keyClick(table()->list(), Qt::Key_Delete);
    QPushButton *cancel = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        cancel = find<QPushButton>(m_window.get(), QStringLiteral("node-delete-cancel"));
        return cancel && cancel->isVisible() && cancel->width() > 0;
    }));
    EXPECT_EQ(find<QLabel>(m_window.get(), QStringLiteral("node-delete-body"))->text(),
        QStringLiteral("Delete the selected 3 nodes? This cannot be undone."));
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [this] { return find<QWidget>(m_window.get(), QStringLiteral("node-delete-dialog")) == nullptr; }));
    QTest::qWait(50);
    EXPECT_EQ(stored().size(), 5u);

    // Subscription nodes count in the toolbar, never among my nodes.
    EXPECT_EQ(m_screen->countsText(), QStringLiteral("Total 5 · 4 online"));
    auto *tabs = find<QTabBar>(m_screen, QStringLiteral("nodes-tabs"));
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("My nodes (3)"));
    // VLESS keeps both VLESS kinds; IDC then clears the protocol.
    QTest::mouseClick(find<QPushButton>(m_screen, QStringLiteral("nodes-chip-vless")), Qt::LeftButton);
    EXPECT_EQ(table()->model()->visibleCount(), 2);
    QTest::mouseClick(find<QPushButton>(m_screen, QStringLiteral("nodes-chip-idc")), Qt::LeftButton);
    EXPECT_FALSE(m_container->read(nodesFilterProvider)->value().protocol.has_value());
    EXPECT_EQ(table()->model()->visibleCount(), 2); // vision and trojan
    // A search that matches nothing: 0 shown, the unfiltered total unchanged.
    QTest::keyClicks(find<QLineEdit>(m_screen, QStringLiteral("nodes-search")), QStringLiteral("nomatch"));
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("My nodes (0)"));
    EXPECT_EQ(m_screen->footerText(), QStringLiteral("Showing 0 / Total 3"));
    EXPECT_TRUE(table()->showsEmptyView());

    // A page built later shows the query the shared filter kept.
    NodesScreen again(*m_container);
    EXPECT_EQ(find<QLineEdit>(&again, QStringLiteral("nodes-search"))->text(), QStringLiteral("nomatch"));
}

// Only the destructive entry of a row's menu is drawn red: every other item keeps the menu's own text colour.
TEST_F(NodesPageGesturesTest, TheRowMenuPaintsOnlyItsDeleteEntryRed)
{
    // Drawn with the look the app starts with: the theme's palette and style sheet.
    const test::AppLook look;
    QMenu *menu = rightClick(2);
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(test::waitUntil([menu] { return menu->isVisible() && menu->width() > 0; }));
    const QImage image = menu->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const auto redPixels = [&](const QRect &area) {
        int count = 0;
        const QRect pixels(QPoint(int(area.left() * ratio), int(area.top() * ratio)),
            QPoint(int(area.right() * ratio), int(area.bottom() * ratio)));
        for (int y = pixels.top(); y <= pixels.bottom() && y < image.height(); ++y) {
            for (int x = pixels.left(); x <= pixels.right() && x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                count += c.red() > 150 && c.green() < 110 && c.blue() < 110 ? 1 : 0;
            }
        }
        return count;
    };
    bool sawDelete = false;
    for (QAction *action : menu->actions()) {
        if (action->isSeparator()) {
            continue;
        }
        sawDelete = sawDelete || action->objectName() == QLatin1String("node-menu-delete");
        const int red = redPixels(menu->actionGeometry(action));
        if (action->objectName() == QLatin1String("node-menu-delete")) {
            EXPECT_GT(red, 10) << "the delete entry is drawn red";
        } else {
            EXPECT_EQ(red, 0) << action->objectName().toStdString() << " is drawn red too";
        }
    }
    EXPECT_TRUE(sawDelete);
    menu->close();
}

TEST_F(NodesPageGesturesTest, SubscriptionSectionsExpandAndTestRequestsOpenTheTab)
{
    SubscriptionsView *view = m_screen->subscriptionsView();
    // Only the first starts expanded; collapsing it is remembered across rebuilds.
    EXPECT_TRUE(view->isExpanded(11));
    EXPECT_FALSE(view->isExpanded(12));
    EXPECT_TRUE(view->section(11)->table()->isVisibleTo(view->section(11)));
    QTest::mouseClick(view->section(11), Qt::LeftButton, Qt::NoModifier, QPoint(40, 20));
    EXPECT_FALSE(view->isExpanded(11));
    m_container->read(subscriptionsProvider)->reload();
    EXPECT_FALSE(view->isExpanded(11));
    // A subscription none of whose nodes exists counts 0 nodes and cannot be tested.
    EXPECT_TRUE(view->section(13)->detailText().startsWith(QStringLiteral("Nodes 0 · Never updated")));
    EXPECT_FALSE(find<QWidget>(view->section(13), QStringLiteral("subscription-test-13"))->isEnabled());
    EXPECT_TRUE(find<QWidget>(view->section(11), QStringLiteral("subscription-test-11"))->isEnabled());
    // The first subscription's table starts sorted by connection latency.
    EXPECT_EQ(view->section(11)->table()->model()->connectionSort(), NodeLatencySort::ascending);

    EXPECT_EQ(subscriptionTableHeight(800, 3, 2), 252);
    EXPECT_EQ(subscriptionTableHeight(300, 3, 2), 72);
    EXPECT_EQ(subscriptionTableHeight(800, 3, 0), 72);
    EXPECT_EQ(subscriptionUpdatedText(m_screen, QDateTime(QDate(2025, 3, 3), QTime(9, 5))),
        QStringLiteral("2025-03-03 09:05"));

    // A test request for a subscription that no longer exists clears the filter, opens the tab and tests nothing.
    m_container->read(nodesFilterProvider)
        ->setValue(NodesFilter { QStringLiteral("x"), NodeIpType::idc, std::nullopt });
    m_container->read(subscriptionTestNavigationProvider)->setValue(999);
    ASSERT_TRUE(test::waitUntil([this] { return m_screen->currentTab() == 1; }));
    EXPECT_EQ(m_container->read(nodesFilterProvider)->value(), NodesFilter {});
    EXPECT_FALSE(m_container->read(subscriptionTestNavigationProvider)->value().has_value());
    QTest::qWait(50);
    EXPECT_FALSE(m_container->read(nodeTestProgressProvider)->value().isRunning);
}

TEST_F(NodesPageGesturesTest, ASidebarFreeImportOpensItsSubscriptionsFirstAndItsBannerConnects)
{
    SidebarFreeImportBanner *banner = m_screen->sidebarImportBanner();
    ASSERT_NE(banner, nullptr);
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(m_screen->currentTab(), 0);

    // The request names a subscription without nodes: the check fails at once and says why.
    m_container->read(sidebarFreeImportProvider)->setValue(SidebarFreeImportRequest { { 999 } });
    ASSERT_TRUE(test::waitUntil([banner] { return banner->isVisible(); }));
    EXPECT_FALSE(m_container->read(sidebarFreeImportProvider)->value().has_value());
    EXPECT_EQ(m_screen->currentTab(), 1);
    EXPECT_EQ(find<QLabel>(banner, QStringLiteral("sidebar-free-import-text"))->text(),
        QStringLiteral(
            "Automatic check failed; retry from the subscription card: Bad state: No nodes were imported for testing"));
    EXPECT_FALSE(find<QWidget>(banner, QStringLiteral("sidebar-free-import-connect"))->isVisible());
    // Its close icon clears the check.
    auto *dismiss = find<QToolButton>(banner, QStringLiteral("sidebar-free-import-dismiss"));
    ASSERT_NE(dismiss, nullptr);
    EXPECT_TRUE(dismiss->text().isEmpty());
    EXPECT_FALSE(dismiss->icon().isNull());
    QTest::mouseClick(dismiss, Qt::LeftButton);
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(m_container->read(sidebarFreeImportWorkflowProvider)->status().phase, SidebarFreeImportPhase::idle);

    // Two new subscriptions while the page shows My nodes: the tabs start again on Subscriptions, both
    // listed first (in the list's order) and open, the one that was first before now closed.
    auto *tabs = find<QTabBar>(m_screen, QStringLiteral("nodes-tabs"));
    tabs->setCurrentIndex(0);
    m_container->read(sidebarFreeImportProvider)->setValue(SidebarFreeImportRequest { { 13, 12 } });
    ASSERT_TRUE(test::waitUntil([this] { return !m_container->read(sidebarFreeImportProvider)->value(); }));
    EXPECT_EQ(m_screen->currentTab(), 1);
    std::vector<qint64> order;
    for (const NodeSubscription &subscription : m_screen->orderedSubscriptions()) {
        order.push_back(subscription.id);
    }
    EXPECT_EQ(order, (std::vector<qint64> { 12, 13, 11 }));
    SubscriptionsView *view = m_screen->subscriptionsView();
    EXPECT_TRUE(view->isExpanded(12));
    EXPECT_TRUE(view->isExpanded(13));
    EXPECT_FALSE(view->isExpanded(11));

    // The check runs through the stand-in core; then the banner offers the subscription with a passing node,
    // with the one connect button of every page.
    ASSERT_TRUE(test::waitUntil(
        [this] {
            return m_container->read(sidebarFreeImportWorkflowProvider)->status().phase
                == SidebarFreeImportPhase::complete;
        },
        60000));
    EXPECT_EQ(find<QLabel>(banner, QStringLiteral("sidebar-free-import-text"))->text(),
        QStringLiteral("Check complete: 1/2 nodes available. Connect directly with the subscription."));
    SubscriptionConnectButton *connect = banner->connectButton();
    ASSERT_NE(connect, nullptr);
    EXPECT_TRUE(find<QWidget>(banner, QStringLiteral("sidebar-free-import-connect"))->isVisible());
    EXPECT_EQ(connect->objectName(), QStringLiteral("subscription-connect-12"));
    EXPECT_EQ(connect->label(), QStringLiteral("Connect subscription"));
    EXPECT_TRUE(connect->isEnabled());
    // The banner sits above the test progress, under the toolbar.
    QLayout *column = m_screen->layout();
    int bannerAt = -1;
    int progressAt = -1;
    for (int i = 0; i < column->count(); ++i) {
        QLayoutItem *item = column->itemAt(i);
        if (item->widget() == find<QWidget>(m_screen, QStringLiteral("nodes-test-progress"))) {
            progressAt = i;
        } else if (item->widget() == banner || (item->layout() && item->layout()->indexOf(banner) >= 0)) {
            bannerAt = i;
        }
    }
    EXPECT_GE(bannerAt, 1);
    EXPECT_LT(bannerAt, progressAt);

    // Another subscription's connect locks it; its own shows the progress in its place.
    SubscriptionConnectionProgress progress;
    progress.subscriptionId = 11;
    progress.phase = SubscriptionConnectionPhase::testing;
    progress.completed = 1;
    progress.total = 4;
    m_container->read(subscriptionConnectionProgressProvider)->setValue(progress);
    EXPECT_FALSE(connect->isEnabled());
    EXPECT_FALSE(connect->isBusy());
    progress.subscriptionId = 12;
    progress.phase = SubscriptionConnectionPhase::connecting;
    progress.total = 3;
    m_container->read(subscriptionConnectionProgressProvider)->setValue(progress);
    EXPECT_TRUE(connect->isBusy());
    EXPECT_EQ(connect->label(), QStringLiteral("Connecting 1/3"));
    EXPECT_EQ(connect->toolTip(), QStringLiteral("Connecting 1/3"));
    m_container->read(subscriptionConnectionProgressProvider)->setValue(SubscriptionConnectionProgress {});
    EXPECT_TRUE(connect->isEnabled());
    EXPECT_EQ(connect->label(), QStringLiteral("Connect subscription"));
}

TEST_F(NodesPageGesturesTest, InARightToLeftLanguageThePaintedRowsAreMirrored)
{
    const int width = table()->list()->viewport()->width();
    const auto ltr = nodesColumnBoxes(width, true, Qt::LeftToRight);
    const auto rtl = nodesColumnBoxes(width, true, Qt::RightToLeft);
    for (size_t i = 0; i < ltr.size(); ++i) {
        EXPECT_DOUBLE_EQ(rtl[i].left(), width - ltr[i].right()) << i;
        EXPECT_DOUBLE_EQ(rtl[i].width(), ltr[i].width()) << i;
    }

    m_screen->setLayoutDirection(Qt::RightToLeft);
    NodesTableList *list = table()->list();
    // The drag handle leads the row from the right edge; the row buttons sit at the left, use outermost right.
    EXPECT_GT(list->dragHandleRect(0).left(), width / 2);
    const auto buttons = list->buttonRects(0);
    EXPECT_LT(buttons[2].right(), width / 2);
    EXPECT_GT(buttons[0].left(), buttons[1].left());
    EXPECT_GT(buttons[1].left(), buttons[2].left());
    // The mirrored buttons are the ones that act: the third (edit on my nodes) opens the node's form.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, buttons[2].center());
    ASSERT_TRUE(test::waitUntil(
        [this] { return find<QWidget>(m_window.get(), QStringLiteral("node-parameter-dialog")) != nullptr; }));
}

// The column headers are Tab stops of the page: Space or Enter on one sorts by it, as a click does.
TEST_F(NodesPageGesturesTest, AColumnIsSortedFromTheKeyboard)
{
    QApplication::setActiveWindow(m_window.get());
    auto *region = find<QWidget>(table(), QStringLiteral("node-sort-region"));
    NodesTableList *list = table()->list();
    list->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 40 && QApplication::focusWidget() != region; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    }
    ASSERT_EQ(QApplication::focusWidget(), region) << "Shift+Tab from the rows reaches the region header";
    ASSERT_FALSE(table()->model()->fieldSort().has_value());
    QTest::keyClick(region, Qt::Key_Space);
    EXPECT_EQ(table()->model()->fieldSort(), NodeFieldSort::region);
    const NodeLatencySort first = table()->model()->fieldSortDirection();
    QTest::keyClick(region, Qt::Key_Return);
    EXPECT_NE(table()->model()->fieldSortDirection(), first) << "a second press turns the order round";

    // Tab goes on across the headers to the latency columns.
    auto *ping = find<QWidget>(table(), QStringLiteral("node-sort-ping"));
    for (int i = 0; i < 10 && QApplication::focusWidget() != ping; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), ping);
    QTest::keyClick(ping, Qt::Key_Space);
    EXPECT_NE(table()->model()->pingSort(), NodeLatencySort::none);
}

// From the rows the arrow keys reach a row's buttons and Enter presses one; the Menu key and Shift+F10 open the
// row's menu, in either reading direction.
TEST_F(NodesPageGesturesTest, ARowsButtonsAndMenuAreReachedFromTheKeyboard)
{
    QApplication::setActiveWindow(m_window.get());
    NodesTableList *list = table()->list();
    list->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list, Qt::Key_Home);
    ASSERT_EQ(list->currentIndex().row(), 0);
    EXPECT_EQ(list->focusedButton(), -1);
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(list, Qt::Key_Right);
    }
    EXPECT_EQ(list->focusedButton(), 2) << "the third button, edit, is the last one";
    QTest::keyClick(list, Qt::Key_Left);
    EXPECT_EQ(list->focusedButton(), 1);
    QTest::keyClick(list, Qt::Key_Right);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([this] {
        return find<QWidget>(m_window.get(), QStringLiteral("node-parameter-dialog")) != nullptr;
    })) << "Enter on the edit button opens the node's form";
    delete find<QWidget>(m_window.get(), QStringLiteral("node-parameter-dialog"));

    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(list, Qt::Key_Left);
    }
    EXPECT_EQ(list->focusedButton(), -1) << "back on the row itself";
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Menu);
    QMenu *menu = list->contextMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(table()->model()->selectedIds(), (std::set<qint64> { table()->model()->visibleNode(1).id }));
    EXPECT_TRUE(enabled(menu, "node-menu-delete"));
    menu->close();
    ASSERT_TRUE(test::waitUntil([list] { return list->contextMenu() == nullptr; }));

    m_screen->setLayoutDirection(Qt::RightToLeft);
    QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_NE(list->contextMenu(), nullptr) << "Shift+F10 opens it too";
    list->contextMenu()->close();
    QTest::keyClick(list, Qt::Key_Left);
    EXPECT_EQ(list->focusedButton(), 0) << "mirrored, Left moves forward onto the first button";
}

TEST_F(NodesPageGesturesTest, UsingANodeConnectsOrSwitchesAndUnusableNodesDoNothing)
{
    QWidget *viewport = table()->list()->viewport();
    const auto useButton
        = [this](qint64 id) { return table()->list()->buttonRects(table()->model()->rowOf(id))[0].center(); };
    // Node 1 failed its last connection test: its use button does nothing.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, useButton(1));
    QTest::qWait(100);
    EXPECT_FALSE(m_container->read(currentNodeIdProvider)->value().has_value());
    EXPECT_TRUE(currentSnackBarText(m_screen).isEmpty());

    // Disconnected: selecting connects, and the page says so.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, useButton(2));
    ASSERT_TRUE(
        test::waitUntil([this] { return currentSnackBarText(m_screen).startsWith(QStringLiteral("Connect")); }, 60000))
        << currentSnackBarText(m_screen).toStdString();
    EXPECT_EQ(m_container->read(currentNodeIdProvider)->value(), 2);
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(currentSnackBarText(m_screen), QStringLiteral("Connected to \"reality\""));
    // Connected: another node is switched to without a new connect.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, useButton(3));
    ASSERT_TRUE(test::waitUntil(
        [this] { return currentSnackBarText(m_screen) == QStringLiteral("Switched to \"trojan\""); }, 60000))
        << currentSnackBarText(m_screen).toStdString();
    EXPECT_EQ(m_container->read(currentNodeIdProvider)->value(), 3);
}

TEST_F(NodesPageTest, TheImportDialogIsDrivenByKeysAlone)
{
    // The add-node control opens its menu from the keyboard on "Import links"; Enter chooses it.
    QApplication::setActiveWindow(m_window.get());
    auto *menu = find<AddNodeMenu>(m_screen, QStringLiteral("add-node-menu"));
    menu->setFocus(Qt::TabFocusReason);
    QTest::keyClick(menu, Qt::Key_Space);
    ASSERT_TRUE(test::waitUntil([menu] { return menu->menu() != nullptr && menu->menu()->isVisible(); }));
    QTest::keyClick(menu->menu(), Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));

    // The links box has the keyboard at once; three typed links are previewed once typing pauses.
    auto *links = find<QPlainTextEdit>(dialog(), QStringLiteral("node-import-links"));
    ASSERT_TRUE(test::waitUntil([menu] { return menu->menu() == nullptr; }));
    // The offscreen platform does not give the window back its activation when the menu closes; a desktop does.
    QApplication::setActiveWindow(m_window.get());
    ASSERT_TRUE(test::waitUntil([links] { return links->hasFocus(); }));
    const int port = test::freePort();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            QTest::keyClick(links, Qt::Key_Return);
        }
        QTest::keyClicks(links, trojan(QStringLiteral("typed%1").arg(i), port + i));
    }
    auto *submit = find<QPushButton>(dialog(), QStringLiteral("node-import-submit"));
    ASSERT_TRUE(test::waitUntil([this] { return dialog()->preview().size() == 3; }));
    EXPECT_TRUE(submit->isEnabled());
    // The dialog grew with its preview: Import is shown whole, inside the window.
    ASSERT_TRUE(test::waitUntil([submit] { return submit->visibleRegion().boundingRect() == submit->rect(); }));
    EXPECT_TRUE(m_window->rect().contains(QRect(submit->mapTo(m_window.get(), QPoint()), submit->size())));
    auto *preview = find<QWidget>(dialog(), QStringLiteral("node-import-preview"));
    EXPECT_GE(preview->height(), 3 * 44);

    // Tab walks to Import; Space imports the three.
    for (int i = 0; i < 10 && !submit->hasFocus(); ++i) {
        QWidget *focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    ASSERT_TRUE(submit->hasFocus());
    QTest::keyClick(submit, Qt::Key_Space);
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr && stored().size() == 3; }));
    EXPECT_EQ(currentSnackBarText(m_screen), QStringLiteral("Imported 3 nodes (duplicates skipped)"));
}

// Opened from the keyboard the "Add node" menu has its first entry selected, so Enter acts at once, also after the
// move event a window gets when it appears under a resting pointer (Windows sends one wherever the pointer is,
// which the menu took for a move off its entries); opened by the mouse it selects nothing.
TEST_F(NodesPageTest, AKeyboardOpenedAddNodeMenuStartsOnItsFirstEntry)
{
    QApplication::setActiveWindow(m_window.get());
    auto *button = find<AddNodeMenu>(m_screen, QStringLiteral("add-node-menu"));
    ASSERT_NE(button, nullptr);
    for (const Qt::Key key : { Qt::Key_Space, Qt::Key_Return }) {
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, key);
        ASSERT_TRUE(test::waitUntil([button] { return button->menu() != nullptr; })) << key;
        QMenu *menu = button->menu();
        ASSERT_NE(menu->activeAction(), nullptr) << key;
        EXPECT_EQ(menu->activeAction()->objectName(), QStringLiteral("node-menu-import-links")) << key;
        // The pointer rests beside the menu, well away from where the page last saw it.
        const QPoint resting = m_window->mapToGlobal(QPoint(m_window->width() - 5, m_window->height() - 5));
        QMouseEvent appeared(QEvent::MouseMove, QPointF(menu->mapFromGlobal(resting)), QPointF(resting), Qt::NoButton,
            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(menu, &appeared);
        ASSERT_NE(menu->activeAction(), nullptr) << key;
        EXPECT_EQ(menu->activeAction()->objectName(), QStringLiteral("node-menu-import-links")) << key;
        QTest::keyClick(menu, Qt::Key_Return);
        ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; })) << key;
        QTest::mouseClick(find<QPushButton>(dialog(), QStringLiteral("node-import-close")), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([this, button] { return dialog() == nullptr && button->menu() == nullptr; }));
    }
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([button] { return button->menu() != nullptr; }));
    EXPECT_EQ(button->menu()->activeAction(), nullptr);
    button->menu()->close();
}

// The links box pastes through its own path: a paste replaces the selection, leaves the cursor after it, is one
// step to undo, and a long paste leaves the box with its scroll bar at the same width.
TEST_F(NodesPageTest, PastingLinksReplacesTheSelectionAndIsOneStepToUndo)
{
    openMenuEntry(QStringLiteral("node-menu-import-links"));
    ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
    auto *links = find<QPlainTextEdit>(dialog(), QStringLiteral("node-import-links"));
    const int port = test::freePort();
    const QString first = trojan(QStringLiteral("first"), port);
    QTest::keyClicks(links, first + QStringLiteral(" placeholder"));
    QTextCursor cursor = links->textCursor();
    cursor.movePosition(QTextCursor::PreviousWord, QTextCursor::KeepAnchor);
    links->setTextCursor(cursor);

    QStringList pasted;
    for (int i = 0; i < 200; ++i) {
        pasted << trojan(QStringLiteral("pasted%1").arg(i), port + 1 + i);
    }
    QApplication::clipboard()->setText(QLatin1Char('\n') + pasted.join(QLatin1Char('\n')));
    const int width = links->viewport()->width();
    QTest::keyClick(links, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(links->toPlainText(), first + QStringLiteral(" \n") + pasted.join(QLatin1Char('\n')));
    EXPECT_EQ(links->textCursor().position(), links->toPlainText().size());
    EXPECT_TRUE(links->verticalScrollBar()->isVisible());
    ASSERT_TRUE(test::waitUntil([this] { return !dialog()->parsePending() && dialog()->preview().size() == 201; }));

    QTest::keyClick(links, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(links->toPlainText(), first + QStringLiteral(" placeholder"));
    QApplication::clipboard()->setText(QStringLiteral("x"));
    QTest::keyClick(links, Qt::Key_End);
    QTest::keyClick(links, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(test::waitUntil([links] { return !links->verticalScrollBar()->isVisible(); }))
        << "a short paste shows no scroll bar";
    EXPECT_EQ(links->viewport()->width(), width);
}

// Nodes of my own, more than one screen of rows.
std::vector<Node> ownNodes(int count)
{
    std::vector<Node> nodes;
    for (int i = 1; i <= count; ++i) {
        Node node;
        node.id = i;
        node.name = QStringLiteral("node %1").arg(i);
        node.protocol = NodeProtocol::trojan;
        node.ipType = i % 2 ? NodeIpType::idc : NodeIpType::home;
        node.country = QStringLiteral("jp");
        node.server = QStringLiteral("10.0.1.%1").arg(i);
        node.port = 443;
        node.link = QStringLiteral("trojan://p@10.0.1.%1:443#node%1").arg(i);
        nodes.push_back(node);
    }
    return nodes;
}

// The element of a list's accessibility node whose automation key is `key`, searched two levels deep.
QAccessibleInterface *keyed(QAccessibleInterface *list, const QString &key)
{
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *row = list->child(i);
        if (row->text(kAutomationKeyText) == key) {
            return row;
        }
        for (int j = 0; j < row->childCount(); ++j) {
            if (row->child(j)->text(kAutomationKeyText) == key) {
                return row->child(j);
            }
        }
    }
    return nullptr;
}

TEST_F(NodesPageTest, KeysWalkTheTableItsPaintedRowsAreKeyedAndAFilterStartsAtTheTop)
{
    runTask(m_container->read(nodesCacheProvider)->writeNodeSnapshot(nodeMaps(ownNodes(40)), {}));
    runTask(m_container->read(nodesProvider)->refresh());
    ASSERT_TRUE(test::waitUntil([this] { return table()->model()->visibleCount() == 40; }));
    NodesTableList *list = table()->list();
    const auto currentRow = [list] { return list->currentIndex().row(); };
    const auto shown
        = [list](int row) { return list->viewport()->rect().contains(list->visualRect(list->model()->index(row, 0))); };

    // Tab brings the keyboard to the table; Down picks the next row.
    list->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(list->hasFocus());
    QTest::keyClick(list, Qt::Key_Down);
    const int first = currentRow();
    ASSERT_GE(first, 0);
    EXPECT_EQ(table()->model()->selectedIds(), (std::set<qint64> { table()->model()->visibleNode(first).id }));
    // Page Down moves the current row by a screen, and the row is shown.
    QTest::keyClick(list, Qt::Key_PageDown);
    const int paged = currentRow();
    EXPECT_GT(paged, first + 3);
    EXPECT_LT(paged, 39);
    EXPECT_TRUE(shown(paged));
    EXPECT_EQ(table()->model()->selectedIds(), (std::set<qint64> { table()->model()->visibleNode(paged).id }));
    // Shift+Up extends the selection; Page Up goes back up.
    QTest::keyClick(list, Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(currentRow(), paged - 1);
    EXPECT_EQ(table()->model()->selectedIds().size(), 2u);
    QTest::keyClick(list, Qt::Key_PageUp);
    EXPECT_LT(currentRow(), paged - 1);
    EXPECT_TRUE(shown(currentRow()));

    // The painted rows are keyed for accessibility, with their selected state; no widget per row.
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->childCount(), 40);
    const qint64 picked = table()->model()->visibleNode(currentRow()).id;
    const qint64 other = table()->model()->visibleNode(currentRow() == 0 ? 1 : 0).id;
    QAccessibleInterface *row = keyed(node, QStringLiteral("node-row-%1").arg(picked));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->state().selectable);
    EXPECT_TRUE(row->state().selected);
    EXPECT_TRUE(row->state().focused);
    EXPECT_EQ(row->text(QAccessible::Name), QStringLiteral("node %1").arg(picked));
    EXPECT_EQ(row->rect().size(), table()->rowRect(picked).size());
    QAccessibleInterface *mark = keyed(node, QStringLiteral("node-selection-%1").arg(picked));
    ASSERT_NE(mark, nullptr);
    EXPECT_TRUE(mark->state().checked);
    EXPECT_FALSE(keyed(node, QStringLiteral("node-selection-%1").arg(other))->state().checked);
    EXPECT_FALSE(keyed(node, QStringLiteral("node-row-%1").arg(other))->state().selected);
    EXPECT_EQ(keyed(node, QStringLiteral("node-ip-type-%1").arg(picked))->text(QAccessible::Name),
        picked % 2 ? QStringLiteral("IDC") : QStringLiteral("Residential"));
    EXPECT_NE(keyed(node, QStringLiteral("node-ip-risk-%1").arg(picked)), nullptr);
    EXPECT_NE(keyed(node, QStringLiteral("node-drag-%1").arg(picked)), nullptr) << "my nodes can be reordered";
    EXPECT_TRUE(list->findChildren<QWidget *>().size() < 10);

    // End shows the last rows; a new search then starts at the top with its first match shown.
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(currentRow(), 39);
    EXPECT_GT(list->verticalScrollBar()->value(), 0);
    QTest::keyClicks(find<QLineEdit>(m_screen, QStringLiteral("nodes-search")), QStringLiteral("node"));
    EXPECT_EQ(table()->model()->visibleCount(), 40);
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
    EXPECT_TRUE(shown(0));
}

TEST(NodeLinkActions, CopyIsAllOrNothingAndLongLinksGetNoCode)
{
    Node a;
    a.link = QStringLiteral("  trojan://a@h:1#a ");
    Node b;
    b.link = QStringLiteral("trojan://b@h:2#b");
    Node blank;
    blank.link = QStringLiteral("   ");
    QApplication::clipboard()->setText(QStringLiteral("before"));
    copyNodeLinks(nullptr, { a, blank, b });
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    copyNodeLinks(nullptr, { a, b });
    EXPECT_EQ(QApplication::clipboard()->text(), a.link + QLatin1Char('\n') + b.link);

    EXPECT_TRUE(nodeLinkQrModules(QString(2953, QLatin1Char('a'))).has_value());
    EXPECT_FALSE(nodeLinkQrModules(QString(2954, QLatin1Char('a'))).has_value());
    EXPECT_EQ(nodeLinkQrModules(QStringLiteral("trojan://x@h:1"))->size(), 21u); // version 1
}

} // namespace
} // namespace vesk
