// The node-groups page and the group dialog as a user drives them, offscreen, over the app's real providers:
// nodes and subscriptions in the store of a temporary folder, groups used through the stand-in core.

#include "client/core/storage/nodes_cache.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/node_groups/ui/node_group_dialog.h"
#include "client/features/node_groups/ui/node_group_member_list.h"
#include "client/features/node_groups/ui/node_groups_screen.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/country_flag.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/support/wait_until.h"

#include "client/ui/components/country_flag.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

namespace vesk {
namespace {

using namespace Qt::StringLiterals;
using test::runTask;

// Each test seeds the store if it needs nodes, opens the page in a bare window and then looks
// widgets up by object name. Saving, closing and redrawing finish in the event loop, so the tests
// poll with waitUntil before they read a result.
class NodeGroupsPageTest : public test::ConnectionFixture {
protected:
    // The base fixture comes first because it provides the container and controller that the tests
    // use. The variable is set before a test body can start a connection.
    void SetUp() override
    {
        ConnectionFixture::SetUp();
        qputenv("STANDIN_DEFAULT_DELAY", "40");
        m_window = std::make_unique<QWidget>();
        m_window->resize(1280, 800);
        // The window owns this layout, and openPage puts the page into it. Without margins the
        // page gets the window's full size, which the narrow-page test relies on.
        new QVBoxLayout(m_window.get());
        m_window->layout()->setContentsMargins(0, 0, 0, 0);
    }
    void TearDown() override
    {
        // The page was built over the container and is a child of the window, so the window goes
        // before the base fixture is torn down. From here on m_page points to a deleted widget.
        m_window.reset();
        // The environment belongs to the whole process, so a value left behind would reach tests
        // that run later.
        qunsetenv("STANDIN_DEFAULT_DELAY");
        ConnectionFixture::TearDown();
    }

    // Own nodes 1 and 2; subscription "Alpha" with nodes 10 (passed), 11 (failed) and 12 (passed); subscription
    // "Beta" with nodes 20 and 21 (both passed); subscription "Gamma" never tested (node 30); subscription
    // "Delta" whose node 40 failed.
    void seed(int serverPort)
    {
        std::vector<Json> nodes;
        // The latency also carries the test result: -1 is a node never tested, 0 one that was
        // tested and failed, and a positive number one that passed.
        const auto add = [&](qint64 id, const QString &name, const QString &country, qint64 latency) {
            Node node;
            node.id = id;
            node.name = name;
            node.server = u"127.0.0.1"_s;
            node.port = serverPort;
            node.protocol = NodeProtocol::trojan;
            node.country = country;
            // The name fills both %1 places, the password and the fragment, while %2 takes the
            // port.
            node.link = u"trojan://pw-%1@127.0.0.1:%2?sni=localhost#%1"_s.arg(name).arg(serverPort);
            node.latencyMs = latency;
            // Only tested nodes get a time. This is what separates Delta's node, with latency 0
            // and a time, from Gamma's, with -1 and no time.
            if (latency >= 0) {
                node.connectionTestedAt = QDateTime::currentDateTimeUtc();
            }
            nodes.push_back(node.toJson());
        };
        // Country texts vary in case and padding, such as "jp", " sg " and "uk", so the flag
        // checks also cover their clean-up.
        add(1, u"Own one"_s, u"jp"_s, -1);
        add(2, u"Own two"_s, u"US"_s, -1);
        add(10, u"Alpha HK"_s, u"HK"_s, 120);
        add(11, u"Alpha broken"_s, u"HK"_s, 0);
        add(12, u"Alpha SG"_s, u" sg "_s, 80);
        add(20, u"Beta JP"_s, u"JP"_s, 60);
        add(21, u"Beta UK"_s, u"uk"_s, 90);
        add(30, u"Gamma"_s, u"DE"_s, -1);
        add(40, u"Delta"_s, u"FR"_s, 0);
        std::vector<Json> subscriptions;
        // A node belongs to a subscription through this id list alone. Nodes 1 and 2 appear in
        // none of the lists, which makes them the user's own.
        const auto subscription = [&](qint64 id, const QString &name, std::vector<qint64> ids) {
            NodeSubscription record;
            record.id = id;
            record.name = name;
            record.url = u"http://127.0.0.1:9/"_s + name;
            record.nodeIds = std::move(ids);
            subscriptions.push_back(record.toJson());
        };
        subscription(100, u"Alpha"_s, { 10, 11, 12 });
        subscription(200, u"Beta"_s, { 20, 21 });
        subscription(300, u"Gamma"_s, { 30 });
        subscription(400, u"Delta"_s, { 40 });
        // The snapshot is stored before the providers refresh and reload, so that they see these
        // records. runTask finishes each task before the next step starts.
        runTask(m_container->read(nodesCacheProvider)->writeNodeSnapshot(nodes, subscriptions));
        runTask(m_container->read(nodesProvider)->refresh());
        m_container->read(subscriptionsProvider)->reload();
        // Waits until the groups are loaded, so that a test can create or count groups straight
        // after seeding.
        runTask(m_container->read(nodeGroupsProvider)->loaded());
    }

    NodeGroupsScreen *openPage()
    {
        // Navigation is only recorded here; tests compare m_locations with the places the page
        // asked to go.
        NodeGroupsScreen::Navigation navigation { [this](const QString &location) { m_locations << location; } };
        m_page = new NodeGroupsScreen(*m_container, navigation);
        // Adding the page to the layout makes it a child of the window, which deletes it later.
        m_window->layout()->addWidget(m_page);
        // A child widget reports itself visible only when its window is shown, and several checks
        // ask isVisible.
        m_window->show();
        return m_page;
    }
    // Searches all descendants of the window and gives null when no dialog exists, which is how
    // the tests notice that it has closed.
    NodeGroupDialog *dialog() const { return m_window->findChild<NodeGroupDialog *>(u"node-group-dialog"_s); }
    // The last lookup is returned even when the wait runs out, so the result may be null or a
    // dialog that is still hidden. Callers assert that it is not null.
    NodeGroupDialog *waitForDialog() const
    {
        NodeGroupDialog *found = nullptr;
        test::waitUntil([&] { return (found = dialog()) != nullptr && found->isVisible(); });
        return found;
    }
    // The key is the widget's object name. A widget of another type under that name gives null as
    // well.
    template<typename T> T *find(QWidget *root, const QString &key) const { return root->findChild<T *>(key); }
    void click(QWidget *root, const QString &key) const
    {
        auto *widget = find<QWidget>(root, key);
        // A fatal assertion leaves only this helper; the calling test goes on after it.
        ASSERT_NE(widget, nullptr) << key.toStdString();
        QTest::mouseClick(widget, Qt::LeftButton);
    }
    // Clicks a row of the member list where the user would.
    void clickMember(NodeGroupDialog *dialog, const QString &key) const
    {
        // Rows are reached by their rectangle inside the list's viewport, not as child widgets, so
        // find and click cannot be used with row keys.
        NodeGroupMemberList *list = dialog->memberList();
        const QRect rect = list->rowRect(key);
        // An empty rectangle has no row under its centre, so the helper stops before it sends a
        // click elsewhere.
        ASSERT_FALSE(rect.isEmpty()) << key.toStdString();
        QTest::mouseClick(list->view()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    }
    // Returns a copy of the list at this moment, so a wait has to call it again in each poll.
    std::vector<NodeGroup> groups() const { return m_container->read(nodeGroupsProvider)->groups(); }

    std::unique_ptr<QWidget> m_window;
    // Owned by the window once openPage has run; null before that.
    NodeGroupsScreen *m_page = nullptr;
    QStringList m_locations;
};

TEST_F(NodeGroupsPageTest, AGroupOfTwoSubscriptionsIsCreatedUsedEditedAndDeleted)
{
    // Every seeded node points at this local server, as this test really connects. The tests that
    // seed port 9 never do.
    test::OriginServer origin("ok");
    seed(origin.port());
    NodeGroupsScreen *page = openPage();
    EXPECT_EQ(page->countText(), u"Total 0"_s);
    ASSERT_NE(find<QWidget>(page, u"node-groups-empty"_s), nullptr);
    EXPECT_TRUE(find<QWidget>(page, u"node-groups-empty"_s)->isVisible());

    // New group: the members of two subscriptions, picked by their section boxes and one row.
    click(page, u"node-groups-create"_s);
    NodeGroupDialog *groupDialog = waitForDialog();
    ASSERT_NE(groupDialog, nullptr);
    // The spaces around the name are typed on purpose: the stored name further down has none.
    QTest::keyClicks(find<QLineEdit>(groupDialog, u"node-group-name"_s), u"  Two sources  "_s);
    // A press on the header beside its box changes nothing.
    clickMember(groupDialog, u"node-group-source-100"_s);
    EXPECT_TRUE(groupDialog->visibleSelection().empty());
    // Alpha's box adds 12 (80 ms) and then 10 (120 ms), Beta's adds 20 (60 ms) and 21 (90 ms), and
    // the last click removes 21. Node 20 stays last although it is the fastest, because sorting
    // happens inside a section and not across the selection.
    clickMember(groupDialog, u"node-group-source-select-100"_s);
    clickMember(groupDialog, u"node-group-source-select-200"_s);
    clickMember(groupDialog, u"node-group-member-21"_s); // and one off again
    // Sections list their nodes by proxy latency, and a section box picks them in that order.
    EXPECT_EQ(groupDialog->visibleSelection(), (std::vector<qint64> { 12, 10, 20 }));
    // Six nodes can be picked: own nodes 1 and 2, then 10, 12, 20 and 21. The failed nodes 11 and
    // 40 and the untested 30 are not counted.
    EXPECT_EQ(find<QLabel>(groupDialog, u"node-group-selection-count"_s)->text(), u"3 / 6 selected"_s);
    click(groupDialog, u"node-group-submit"_s);
    // The dialog goes away after a successful save, so its absence is the signal that the groups
    // can be read.
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
    EXPECT_EQ(currentSnackBarText(m_window.get()), u"Saved 「Two sources」"_s);
    ASSERT_EQ(groups().size(), 1u);
    // A copy, so the id and members remembered here stay as they were when the group is edited
    // later.
    const NodeGroup created = groups().front();
    EXPECT_EQ(created.name, u"Two sources"_s);
    EXPECT_EQ(created.nodeIds, (std::vector<qint64> { 12, 10, 20 }));
    // Strategy, interval and tolerance were not touched in the dialog, so these are its defaults.
    EXPECT_EQ(created.strategy, NodeGroupStrategy::leastPing);
    EXPECT_EQ(created.interval, 300);
    EXPECT_EQ(created.tolerance, 50);

    // The row: members, flags by count, not current.
    ASSERT_TRUE(test::waitUntil([&] { return page->card(*created.id) != nullptr; }));
    EXPECT_EQ(page->countText(), u"Total 1"_s);
    EXPECT_EQ(page->card(*created.id)->memberCountText(), u"3"_s);
    // The members run SG, HK, JP, but each country counts once, so the tie is settled by code and
    // the flags read hk, jp, sg.
    EXPECT_EQ(page->card(*created.id)->flagCodes(), (QStringList { u"hk"_s, u"jp"_s, u"sg"_s }));
    EXPECT_FALSE(page->card(*created.id)->isCurrent());

    // Use: the group becomes the exit, the page goes home, and connecting goes through it.
    click(page->card(*created.id), u"node-group-use"_s);
    // Comparing the whole list also shows that the page navigated just once.
    ASSERT_TRUE(test::waitUntil([this] { return m_locations == QStringList { u"/home"_s }; }));
    EXPECT_EQ(m_container->read(currentNodeGroupIdProvider)->value(), created.id);
    // The card is looked up again in every poll and checked for null, so the wait does not depend
    // on a pointer kept from before the change.
    ASSERT_TRUE(test::waitUntil([&] { return page->card(*created.id) && page->card(*created.id)->isCurrent(); }));
    // Connecting comes after the group was chosen; the group's name must then appear among the
    // proxy groups of the running configuration.
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    const Json config = runningConfig();
    bool listed = false;
    for (const Json &entry : config["proxy-groups"]) {
        listed = listed || entry["name"] == "Two sources";
    }
    EXPECT_TRUE(listed) << config["proxy-groups"].dump();

    // Edit: another strategy and one member fewer; the group keeps its id.
    click(page->card(*created.id), u"node-group-edit"_s);
    groupDialog = waitForDialog();
    ASSERT_NE(groupDialog, nullptr);
    EXPECT_EQ(find<QLineEdit>(groupDialog, u"node-group-name"_s)->text(), u"Two sources"_s);
    EXPECT_EQ(groupDialog->visibleSelection(), (std::vector<qint64> { 12, 10, 20 }));
    groupDialog->setStrategy(NodeGroupStrategy::fallback);
    // Node 12 starts out selected in the edited group, so this click removes it and leaves 10 and
    // 20 in their old order.
    clickMember(groupDialog, u"node-group-member-12"_s);
    click(groupDialog, u"node-group-submit"_s);
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
    ASSERT_EQ(groups().size(), 1u);
    // An equal id, together with the size still being 1, shows that the group was replaced in
    // place and not added again.
    EXPECT_EQ(groups().front().id, created.id);
    EXPECT_EQ(groups().front().strategy, NodeGroupStrategy::fallback);
    EXPECT_EQ(groups().front().nodeIds, (std::vector<qint64> { 10, 20 }));

    // Delete: a click outside the question deletes nothing; its red button does, and the connection stays.
    click(page->card(*created.id), u"node-group-delete"_s);
    // The wait below stores the widget here, so its body text and its parent can be used
    // afterwards.
    QWidget *question = nullptr;
    ASSERT_TRUE(
        test::waitUntil([&] { return (question = find<QWidget>(m_window.get(), u"node-group-delete-dialog"_s)) != nullptr; }));
    EXPECT_EQ(find<QLabel>(question, u"node-group-delete-body"_s)->text(), u"Delete 「Two sources」?"_s);
    // The click goes to the widget around the question, near its corner, and must dismiss the
    // question.
    QTest::mouseClick(question->parentWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    // Only once the question is gone does the unchanged group count prove that nothing was
    // deleted.
    ASSERT_TRUE(test::waitUntil([&] { return find<QWidget>(m_window.get(), u"node-group-delete-dialog"_s) == nullptr; }));
    EXPECT_EQ(groups().size(), 1u);
    click(page->card(*created.id), u"node-group-delete"_s);
    // Waits for the confirm button itself, since the question has to appear anew after it was
    // dismissed.
    ASSERT_TRUE(test::waitUntil([&] { return find<QWidget>(m_window.get(), u"node-group-delete-confirm"_s) != nullptr; }));
    click(m_window.get(), u"node-group-delete-confirm"_s);
    ASSERT_TRUE(test::waitUntil([this] { return groups().empty(); }));
    // Deleting the current group also clears the current group id, although the running connection
    // is kept.
    EXPECT_FALSE(m_container->read(currentNodeGroupIdProvider)->value().has_value());
    EXPECT_EQ(status(), MihomoStatus::connected);
    ASSERT_TRUE(test::waitUntil([&] { return find<QWidget>(page, u"node-groups-empty"_s)->isVisible(); }));
    EXPECT_EQ(page->countText(), u"Total 0"_s);
}

TEST_F(NodeGroupsPageTest, DialogListsPassingSubscriptionNodesAndLeadsUntestedOnesToATest)
{
    // No test here connects, so the port is only a number in the nodes' data.
    seed(9);
    openPage();
    // The task is left running with an empty continuation and is not waited for, so that the test
    // can work the dialog while it is open.
    QCoro::connect(showNodeGroupDialog(*m_container, m_page, std::nullopt,
                       { [this](const QString &location) { m_locations << location; } }),
        m_page, [] {});
    NodeGroupDialog *groupDialog = waitForDialog();
    ASSERT_NE(groupDialog, nullptr);
    EXPECT_EQ(groupDialog->strategy(), NodeGroupStrategy::leastPing);
    EXPECT_EQ(groupDialog->memberSort(), NodeGroupMemberSort::proxy);
    EXPECT_EQ(find<QLabel>(groupDialog, u"node-group-strategy-description"_s)->text(),
        u"Test periodically and switch to the lowest-latency node"_s);

    // Own nodes, then each subscription: only passing nodes, lowest proxy latency first; failed ones are absent.
    QStringList keys;
    // The model mixes section headers, nodes and test buttons in one list, so the keys show both
    // the grouping and the order.
    for (const NodeGroupMemberRow &row : groupDialog->memberList()->model()->rows()) {
        keys << row.key;
    }
    // Own nodes are listed although they were never tested. Alpha lacks its failed node 11, and
    // Gamma and Delta show a test button in place of nodes.
    EXPECT_EQ(keys,
        (QStringList { u"node-group-source-mine"_s, u"node-group-member-1"_s, u"node-group-member-2"_s,
            u"node-group-source-100"_s, u"node-group-member-12"_s, u"node-group-member-10"_s,
            u"node-group-source-200"_s, u"node-group-member-20"_s, u"node-group-member-21"_s,
            u"node-group-source-300"_s, u"node-group-subscription-test-300"_s, u"node-group-source-400"_s,
            u"node-group-subscription-test-400"_s }));
    // Sections are numbered as they are shown: 0 own nodes, 1 Alpha, 2 Beta, 3 Gamma, 4 Delta.
    const auto &sections = groupDialog->memberList()->model()->sections();
    EXPECT_FALSE(sections[3].hasTested); // Gamma: needs a test
    EXPECT_TRUE(sections[4].hasTested); // Delta: tested, none passed

    // Select all takes the visible ids only; then it deselects them.
    click(groupDialog, u"node-group-select-all"_s);
    EXPECT_EQ(groupDialog->visibleSelection(), (std::vector<qint64> { 1, 2, 12, 10, 20, 21 }));
    EXPECT_EQ(find<QPushButton>(groupDialog, u"node-group-select-all"_s)->text(), u"Deselect all"_s);
    // With everything visible selected, the same button now clears the selection, as its text
    // said.
    click(groupDialog, u"node-group-select-all"_s);
    EXPECT_TRUE(groupDialog->visibleSelection().empty());

    // A section with some selected is mixed; its box selects the rest, appended after the earlier picks.
    clickMember(groupDialog, u"node-group-member-20"_s);
    clickMember(groupDialog, u"node-group-member-10"_s);
    // Section 1 is Alpha. Only 10 counts there, since 20 belongs to Beta.
    EXPECT_EQ(groupDialog->memberList()->model()->selectedIn(1), 1);
    clickMember(groupDialog, u"node-group-source-select-100"_s);
    // 20 and 10 keep their places and 12 is appended, although 12 is listed before 10 in its
    // section.
    EXPECT_EQ(groupDialog->visibleSelection(), (std::vector<qint64> { 20, 10, 12 }));

    // The untested subscription's button asks the nodes page to test it.
    clickMember(groupDialog, u"node-group-subscription-test-300"_s);
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
    // The subscription's id travels through this provider, while the location only names the tab.
    EXPECT_EQ(m_container->read(subscriptionTestNavigationProvider)->value(), 300);
    EXPECT_EQ(m_locations, QStringList { u"/nodes?tab=subscriptions"_s });
}

TEST_F(NodeGroupsPageTest, SubmitChecksNameAndMembersAndStoresAdvancedValuesAsTyped)
{
    seed(9);
    openPage();
    // Text that is no number falls back to the default: "letters" gives 300 and "x" gives 50.
    // Numbers are trimmed and otherwise kept as typed, so " 60 " gives 60 and -5 and -1 are stored
    // as they are.
    const struct {
        QString interval;
        QString tolerance;
        qint64 storedInterval;
        qint64 storedTolerance;
    } rows[] = { { u"letters"_s, u"50"_s, 300, 50 }, { u" 60 "_s, u"x"_s, 60, 50 }, { u"-5"_s, u"-1"_s, -5, -1 } };
    // Groups from earlier rounds stay in the store, so the expected size grows from 1 to 3.
    int made = 0;
    for (const auto &row : rows) {
        QCoro::connect(showNodeGroupDialog(*m_container, m_page), m_page, [] {});
        NodeGroupDialog *groupDialog = waitForDialog();
        ASSERT_NE(groupDialog, nullptr);
        click(groupDialog, u"node-group-advanced"_s);
        // Checked in each round: a new dialog starts from the defaults, not from the values saved
        // in the round before.
        EXPECT_EQ(find<QLineEdit>(groupDialog, u"node-group-interval"_s)->text(), u"300"_s);
        EXPECT_EQ(find<QLineEdit>(groupDialog, u"node-group-tolerance"_s)->text(), u"50"_s);
        EXPECT_TRUE(find<QLineEdit>(groupDialog, u"node-group-health-url"_s)->text().endsWith(u"/generate_204"_s));

        // Blank name, then no member.
        QTest::keyClicks(find<QLineEdit>(groupDialog, u"node-group-name"_s), u"   "_s);
        // Name and members are both lacking at this point, and the name error shows, so the name
        // is checked first. Running submit to its end makes the error text ready to read.
        runTask(groupDialog->submit());
        EXPECT_EQ(groupDialog->errorText(), u"Enter a name"_s);
        EXPECT_TRUE(find<QLabel>(groupDialog, u"node-group-error"_s)->isVisible());
        // Typed after the three spaces already in the field; the stored name still has none in
        // front.
        QTest::keyClicks(find<QLineEdit>(groupDialog, u"node-group-name"_s), u"Same name"_s);
        runTask(groupDialog->submit());
        EXPECT_EQ(groupDialog->errorText(), u"Select at least one node"_s);

        // Fallback hides the tolerance; it is stored all the same.
        groupDialog->setStrategy(NodeGroupStrategy::fallback);
        // isVisibleTo asks whether the field would show inside the dialog, so a false answer means
        // that the field itself, or a part of the dialog around it, is hidden.
        EXPECT_FALSE(find<QLineEdit>(groupDialog, u"node-group-tolerance"_s)->isVisibleTo(groupDialog));
        auto *interval = find<QLineEdit>(groupDialog, u"node-group-interval"_s);
        // Typed keys are added to the text that is there, so the default 300 has to go first.
        interval->clear();
        QTest::keyClicks(interval, row.interval);
        auto *tolerance = find<QLineEdit>(groupDialog, u"node-group-tolerance"_s);
        // The field is hidden under this strategy, so its text is set directly instead of being
        // typed.
        tolerance->setText(row.tolerance);
        groupDialog->toggleNode(1);
        runTask(groupDialog->submit());
        // The old dialog must be gone before the next round, or waitForDialog could find it
        // instead of the new one.
        ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
        ++made;
        ASSERT_EQ(groups().size(), std::size_t(made));
        // The newest group is expected at the end of the list.
        EXPECT_EQ(groups().back().name, u"Same name"_s); // names need not be unique
        EXPECT_EQ(groups().back().interval, row.storedInterval);
        EXPECT_EQ(groups().back().tolerance, row.storedTolerance);
        EXPECT_EQ(groups().back().strategy, NodeGroupStrategy::fallback);
    }
}

TEST_F(NodeGroupsPageTest, WithoutNodesTheDialogSaysWhereToAddThem)
{
    // Nothing is seeded here; the nodes provider just finishes loading, so the dialog opens over
    // an empty list.
    runTask(m_container->read(nodesProvider)->loaded());
    openPage();
    QCoro::connect(showNodeGroupDialog(*m_container, m_page), m_page, [] {});
    NodeGroupDialog *groupDialog = waitForDialog();
    ASSERT_NE(groupDialog, nullptr);
    auto *hint = find<QLabel>(groupDialog, u"node-group-member-empty"_s);
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), u"Add nodes on the Nodes page first"_s);
    EXPECT_FALSE(find<QPushButton>(groupDialog, u"node-group-select-all"_s)->isEnabled());
    // With a name given, submit gets past the first check and reports the lack of members.
    QTest::keyClicks(find<QLineEdit>(groupDialog, u"node-group-name"_s), u"G"_s);
    runTask(groupDialog->submit());
    EXPECT_EQ(groupDialog->errorText(), u"Select at least one node"_s);
    EXPECT_TRUE(groups().empty());
}

TEST_F(NodeGroupsPageTest, RowsCountExistingMembersAndANarrowPageScrollsSideways)
{
    seed(9);
    // Created through the provider and not the dialog, which offers no unknown or repeated ids.
    NodeGroup group;
    group.name = u"Stale"_s;
    group.nodeIds = { 1, 999, 1, 2 };
    runTask(m_container->read(nodeGroupsProvider)->create(group));
    NodeGroupsScreen *page = openPage();
    // The first group created in the new store has id 1, which the card lookups below rely on.
    ASSERT_TRUE(test::waitUntil([&] { return page->card(1) != nullptr; }));
    // Of 1, 999, 1, 2 the unknown 999 is dropped and the repeated 1 counts once, which leaves two
    // members.
    EXPECT_EQ(page->card(1)->memberCountText(), u"2"_s);
    EXPECT_EQ(page->card(1)->flagCodes(), (QStringList { u"jp"_s, u"us"_s }));

    // 700 pixels is less than the 880 the list frame keeps, so the table has to scroll instead of
    // squeezing its columns.
    m_window->resize(700, 600);
    auto *sideways = find<QScrollArea>(page, u"node-groups-table-scroll"_s);
    // The scroll range is worked out when the new size has been laid out, so it is polled and not
    // read at once.
    ASSERT_TRUE(test::waitUntil([&] { return sideways->horizontalScrollBar()->maximum() > 0; }));
    EXPECT_GE(find<QWidget>(page, u"node-group-list-frame"_s)->width(), 880);
}

// Right to left, a group's node count starts its cell at the right, under its header, not against the strategy
// text beside it.
TEST_F(NodeGroupsPageTest, OnARightToLeftPageTheCountSitsUnderItsHeader)
{
    seed(9);
    NodeGroup group;
    group.name = u"Pair"_s;
    group.nodeIds = { 1, 2 };
    runTask(m_container->read(nodeGroupsProvider)->create(group));
    // Set on the window before the page exists; child widgets without a direction of their own
    // take it over.
    m_window->setLayoutDirection(Qt::RightToLeft);
    NodeGroupsScreen *page = openPage();
    ASSERT_TRUE(test::waitUntil([&] { return page->card(1) != nullptr; }));
    // Lets pending layout work run, so that the positions read below are final.
    QCoreApplication::processEvents();
    auto *count = find<QLabel>(page->card(1), u"node-group-members-cell"_s);
    auto *header = find<QWidget>(page, u"node-groups-header-members"_s);
    ASSERT_TRUE(count && header);
    // The point (width, 0) is the label's right edge. Cell and header have different parents, so
    // both edges are mapped to the window before they are compared.
    const int countRight = count->mapTo(m_window.get(), QPoint(count->width(), 0)).x();
    const int headerRight = header->mapTo(m_window.get(), QPoint(header->width(), 0)).x();
    EXPECT_NEAR(countRight, headerRight, 2) << "the cell lines up with its header";

    // The label's rectangle cannot tell where the text sits inside it, so the label is drawn to an
    // image and searched for pixels that differ from the corner's colour.
    const QImage drawn = count->grab().toImage();
    const QRgb background = drawn.pixel(0, 0);
    // Ends as the rightmost column that holds ink; -1 means that nothing was drawn.
    int inkRight = -1;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            if (drawn.pixel(x, y) != background) {
                inkRight = std::max(inkRight, x);
            }
        }
    }
    ASSERT_GE(inkRight, 0) << "the count is drawn";
    // In a label 100 pixels wide the ink has to reach column 88 or beyond; text that starts at the
    // left would end well before that.
    EXPECT_GE(inkRight, drawn.width() - 12) << "the count starts at the cell's right edge";

    // The flags, too, start under their header at its right and follow each other to the left.
    const auto flags
        = page->card(1)->findChild<QWidget *>(u"node-group-country-flags"_s)->findChildren<CountryFlag *>();
    auto *countries = find<QWidget>(page, u"node-groups-header-countries"_s);
    // Both flags are indexed below, so the count is a fatal check.
    ASSERT_EQ(flags.size(), 2);
    ASSERT_NE(countries, nullptr);
    const auto rightOf
        = [&](const QWidget *widget) { return widget->mapTo(m_window.get(), QPoint(widget->width(), 0)).x(); };
    EXPECT_NEAR(rightOf(flags[0]), rightOf(countries), 14) << "the first flag at the column's reading start";
    // Right edge minus width is the first flag's left edge. If that flag spans 400 to 420, the
    // second must end before 400, so the two cannot overlap.
    EXPECT_LT(rightOf(flags[1]), rightOf(flags[0]) - flags[0]->width()) << "the second to the left of the first";
}

} // namespace
} // namespace vesk
