// The nodes page as a user drives it, offscreen, over the app's real providers: the store in a temporary
// folder, node tests through the stand-in core, a subscription from a loopback server.

#include "client/features/nodes/ui/add_node_menu.h"
#include "client/features/nodes/ui/node_link_actions.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/features/nodes/ui/subscriptions_view.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include "tests/client/features/connect/controller/connection_test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QVBoxLayout>

namespace vesk {
namespace {

using test::runTask;

template<typename T> T *find(QWidget *root, const QString &name)
{
    return root->findChild<T *>(name);
}

bool waitFor(const std::function<bool()> &condition, int ms = 20000)
{
    return QTest::qWaitFor(condition, ms);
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
        ASSERT_TRUE(waitFor([menu] { return menu->menu() != nullptr; }));
        QAction *action = menu->menu()->findChild<QAction *>(key);
        ASSERT_NE(action, nullptr) << key.toStdString();
        action->trigger();
        menu->menu()->close();
    }
    AddNodeDialog *dialog() const { return find<AddNodeDialog>(m_window.get(), QStringLiteral("node-import-dialog")); }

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
    ASSERT_TRUE(waitFor([this] { return dialog() != nullptr; }));
    find<QPlainTextEdit>(dialog(), QStringLiteral("node-import-links"))->setPlainText(links.join(QLatin1Char('\n')));
    ASSERT_EQ(dialog()->preview().size(), 3u);
    EXPECT_EQ(find<QLabel>(dialog(), QStringLiteral("node-import-count"))->text(), QStringLiteral("3 nodes"));
    QTest::mouseClick(find<QPushButton>(dialog(), QStringLiteral("node-import-submit")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return table()->model()->visibleCount() == 3 && dialog() == nullptr; }));
    EXPECT_EQ(currentSnackBarText(m_screen), QStringLiteral("Imported 3 nodes (duplicates skipped)"));
    EXPECT_EQ(m_screen->countsText(), QStringLiteral("Total 3 · 0 online"));

    // One more from a QR image made here.
    QTemporaryDir images;
    const QString qrLink = trojan(QStringLiteral("delta"), port + 3);
    const QString image = writeQrImage(images.path(), qrLink);
    setQrImagePicker([image](QWidget *) -> QCoro::Task<std::optional<QString>> { co_return image; });
    openMenuEntry(QStringLiteral("node-menu-import-qr-image"));
    ASSERT_TRUE(waitFor([this] { return dialog() != nullptr && dialog()->preview().size() == 1; }));
    QTest::mouseClick(find<QPushButton>(dialog(), QStringLiteral("node-import-submit")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return table()->model()->visibleCount() == 4; }));
    EXPECT_EQ(stored().back().link, qrLink);

    // A subscription from a loopback server shows in its tab, not among my nodes.
    const QString payload = trojan(QStringLiteral("sub-one"), port + 4) + QLatin1Char('\n')
        + trojan(QStringLiteral("sub-two"), port + 5);
    test::OriginServer server(payload.toUtf8().toBase64().toStdString(), "/sub");
    runTask(m_container->read(nodesServiceProvider)->addSubscription(21600, QStringLiteral("Loopback"), server.url()));
    runTask(m_container->read(nodesProvider)->refresh());
    m_container->read(subscriptionsProvider)->reload();
    ASSERT_TRUE(waitFor([this] { return m_container->read(subscriptionsProvider)->subscriptions().size() == 1; }));
    const NodeSubscription subscription = m_container->read(subscriptionsProvider)->subscriptions().front();
    auto *tabs = find<QTabBar>(m_screen, QStringLiteral("nodes-tabs"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Subscriptions (1)"));
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("My nodes (4)"));
    ASSERT_NE(m_screen->subscriptionsView()->section(subscription.id), nullptr);
    EXPECT_TRUE(m_screen->subscriptionsView()->section(subscription.id)->detailText().startsWith(QStringLiteral("Nodes 2 · ")));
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
    ASSERT_TRUE(waitFor(
        [this] {
            const std::vector<Node> nodes = stored();
            return !m_container->read(nodeTestProgressProvider)->value().isRunning
                && std::all_of(nodes.begin(), nodes.end(), [](const Node &node) { return node.latencyMs > 0; });
        },
        120000));
    EXPECT_TRUE(progressShown);
    ASSERT_TRUE(waitFor([this] { return currentSnackBarText(m_screen) == QStringLiteral("Check complete"); }));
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
    ASSERT_TRUE(waitFor([&] { return ownOrder(stored(), subscribed) == expected; }));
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
    ASSERT_TRUE(waitFor([&] {
        confirm = find<QPushButton>(m_window.get(), QStringLiteral("node-delete-confirm"));
        return confirm != nullptr && confirm->isVisible() && confirm->width() > 0;
    }));
    EXPECT_TRUE(find<QLabel>(m_window.get(), QStringLiteral("node-delete-body"))->text().startsWith(QStringLiteral("Delete \"")));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return find<QPushButton>(m_window.get(), QStringLiteral("node-delete-confirm")) == nullptr; }));
    ASSERT_TRUE(waitFor([&] {
        const std::vector<Node> nodes = stored();
        return std::none_of(nodes.begin(), nodes.end(), [doomed](const Node &node) { return node.id == doomed; });
    }, 90000)) << currentSnackBarText(m_screen).toStdString();
    EXPECT_EQ(table()->model()->visibleCount(), 3);
}

TEST_F(NodesPageTest, ImportDialogShowsParseErrorsAndQrFailuresAreExplained)
{
    openMenuEntry(QStringLiteral("node-menu-import-links"));
    ASSERT_TRUE(waitFor([this] { return dialog() != nullptr; }));
    auto *links = find<QPlainTextEdit>(dialog(), QStringLiteral("node-import-links"));
    auto *submit = find<QPushButton>(dialog(), QStringLiteral("node-import-submit"));
    links->setPlainText(QStringLiteral("  \n "));
    EXPECT_TRUE(dialog()->preview().empty());
    EXPECT_TRUE(dialog()->errorText().isEmpty());
    EXPECT_FALSE(submit->isEnabled());
    // The bad third line is named even though the second is blank.
    links->setPlainText(trojan(QStringLiteral("a"), 1000) + QStringLiteral("\n\nnot a link"));
    EXPECT_TRUE(dialog()->preview().empty());
    EXPECT_TRUE(dialog()->errorText().contains(QStringLiteral("3"))) << dialog()->errorText().toStdString();
    EXPECT_FALSE(submit->isEnabled());
    // One link twice: one row, and its name is offered for editing.
    links->setPlainText(trojan(QStringLiteral("same"), 1000) + QLatin1Char('\n') + trojan(QStringLiteral("same"), 1000));
    EXPECT_EQ(dialog()->preview().size(), 1u);
    EXPECT_EQ(find<QLineEdit>(dialog(), QStringLiteral("node-edit-name"))->text(), QStringLiteral("same"));
    EXPECT_TRUE(submit->isEnabled());
    QTest::mouseClick(find<QPushButton>(dialog(), QStringLiteral("node-import-cancel")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return dialog() == nullptr; }));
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
        { files.filePath(QStringLiteral("missing.png")), QStringLiteral("Cannot read the QR image. Please choose it again.") },
    };
    for (const auto &[path, message] : cases) {
        setQrImagePicker([path](QWidget *) -> QCoro::Task<std::optional<QString>> { co_return path; });
        openMenuEntry(QStringLiteral("node-menu-import-qr-image"));
        EXPECT_TRUE(waitFor([&, message = message] { return currentSnackBarText(m_screen) == message; }))
            << currentSnackBarText(m_screen).toStdString();
        auto *menu = find<AddNodeMenu>(m_screen, QStringLiteral("add-node-menu"));
        EXPECT_TRUE(waitFor([menu] { return !menu->importingQr() && menu->isEnabled(); }));
        hideSnackBar(m_screen);
    }
    // Cancelling the picker shows nothing and leaves the menu usable.
    setQrImagePicker([](QWidget *) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
    openMenuEntry(QStringLiteral("node-menu-import-qr-image"));
    auto *menu = find<AddNodeMenu>(m_screen, QStringLiteral("add-node-menu"));
    EXPECT_TRUE(waitFor([menu] { return !menu->importingQr(); }));
    EXPECT_TRUE(currentSnackBarText(m_screen).isEmpty());
    EXPECT_EQ(dialog(), nullptr);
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
