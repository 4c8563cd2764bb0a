// The node parameter form over the app's real node list: every protocol's form opened on a stored node,
// edited and saved; unchanged forms keep the stored link; invalid input and unreadable links save nothing.

#include "client/core/i18n/app_i18n.h"
#include "client/features/nodes/models/node_parameter_schema.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/services/node_parameter_codec.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/add_node_menu.h"
#include "client/features/nodes/ui/node_parameter_dialog.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/features/policy/services/proxy_link_parser.h"
#include "client/ui/components/compact_switch.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/support/wait_until.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QUuid>
#include <QVBoxLayout>

namespace vesk {
namespace {

using namespace Qt::StringLiterals;
using test::runTask;
using P = NodeProtocol;

// One id stands in for every protocol row that takes a uuid, so those rows differ only in their
// other options.
const QString kUuid = u"b831381d-6324-4d53-ad4f-8cda48b30811"_s;
const QString kKey32 = u"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"_s;
// Holds "+", "/" and "=", which have a meaning of their own in a URL. A link that carried them
// without escaping could read back as a different key.
const QString kWgKey = u"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s="_s;

// One representative node per protocol: the texts its form holds beyond name, server and port, and one
// protocol option that the test changes with its new text.
struct Representative {
    // Names the schema whose default form the texts below are laid over. The tests also use it to
    // find the row again for a given protocol.
    NodeProtocol protocol;
    // Pairs of field key and form text, set in this order over the protocol's default form. A key
    // left out keeps its default, and an empty text replaces the default with nothing.
    std::vector<std::pair<QString, QString>> texts;
    // Has to be spelled exactly as the schema spells the field's key: the edit test looks the
    // field up by comparing keys, and a key without a match would compare nothing.
    QString changedKey;
    // Must differ from the text the form holds before, since the edit test expects the saved link
    // to change through this one option.
    QString changedText;
};

// Returns a fresh list on each call, so a caller that wants to keep a row past its loop has to
// copy it. A protocol added to the schema needs a row here too: the edit test compares the
// protocols it covered with the schema's list. Several texts hold characters that a link has to
// escape, such as "p@ss word", "p:w" and the line breaks of the ssh key. The shadowsocksR row
// changes obfs-param, which its texts do not set, so there an option goes from its default to a
// value.
std::vector<Representative> representatives()
{
    return {
        { P::vlessVision,
            { { u"uuid"_s, kUuid }, { u"flow"_s, QString() }, { u"network"_s, u"ws"_s },
                { u"ws-opts.path"_s, u"/ws"_s }, { u"servername"_s, u"sni.example"_s } },
            u"ws-opts.path"_s, u"/changed"_s },
        { P::vlessReality,
            { { u"uuid"_s, kUuid }, { u"servername"_s, u"www.apple.com"_s }, { u"reality-opts.public-key"_s, kKey32 },
                { u"reality-opts.short-id"_s, u"6ba85179"_s } },
            u"reality-opts.short-id"_s, u"0a1b"_s },
        { P::trojan, { { u"password"_s, u"p@ss word"_s }, { u"sni"_s, u"t.example"_s } }, u"password"_s,
            u"new secret"_s },
        { P::vmess, { { u"uuid"_s, kUuid }, { u"alterId"_s, u"2"_s }, { u"cipher"_s, u"aes-128-gcm"_s } }, u"alterId"_s,
            u"7"_s },
        { P::hysteria2, { { u"password"_s, u"pw"_s }, { u"up"_s, u"100 Mbps"_s }, { u"sni"_s, u"hy.example"_s } },
            u"up"_s, u"50 Mbps"_s },
        { P::tuic, { { u"uuid"_s, kUuid }, { u"password"_s, u"p:w"_s }, { u"congestion-controller"_s, u"bbr"_s } },
            u"congestion-controller"_s, u"cubic"_s },
        { P::shadowsocks, { { u"password"_s, u"pw"_s }, { u"cipher"_s, u"aes-256-gcm"_s } }, u"cipher"_s,
            u"chacha20-ietf-poly1305"_s },
        { P::shadowsocksR,
            { { u"password"_s, u"pass"_s }, { u"cipher"_s, u"aes-256-cfb"_s }, { u"protocol"_s, u"auth_aes128_md5"_s },
                { u"obfs"_s, u"tls1.2_ticket_auth"_s } },
            u"obfs-param"_s, u"obfs.example"_s },
        { P::socks5, { { u"username"_s, u"user"_s }, { u"password"_s, u"pw"_s } }, u"username"_s, u"other"_s },
        { P::http, { { u"username"_s, u"u"_s }, { u"password"_s, u"p"_s } }, u"password"_s, u"q"_s },
        { P::snell, { { u"psk"_s, u"psk1"_s }, { u"version"_s, u"3"_s } }, u"psk"_s, u"psk2"_s },
        { P::anyTls, { { u"password"_s, u"pw"_s }, { u"sni"_s, u"a.example"_s } }, u"sni"_s, u"b.example"_s },
        { P::mieru, { { u"username"_s, u"user"_s }, { u"password"_s, u"pass"_s }, { u"transport"_s, u"TCP"_s } },
            u"password"_s, u"pass2"_s },
        { P::sudoku, { { u"key"_s, u"k3y"_s }, { u"padding-min"_s, u"5"_s }, { u"padding-max"_s, u"50"_s } },
            u"padding-max"_s, u"60"_s },
        { P::masque,
            { { u"private-key"_s, u"cHW4HWRnjq4ukHRnho=="_s }, { u"public-key"_s, u"cHFwYSXzrp6enMOwyj=="_s },
                { u"ip"_s, u"10.0.0.2/32"_s } },
            u"ip"_s, u"10.0.0.3/32"_s },
        { P::trustTunnel, { { u"username"_s, u"u"_s }, { u"password"_s, u"p"_s }, { u"sni"_s, u"tt.example"_s } },
            u"sni"_s, u"uu.example"_s },
        { P::ssh,
            { { u"username"_s, u"root"_s },
                { u"private-key"_s, u"-----BEGIN KEY-----\nabc+/=\n-----END KEY-----\n"_s } },
            u"username"_s, u"admin"_s },
        { P::wireGuard, { { u"private-key"_s, kKey32 }, { u"public-key"_s, kWgKey }, { u"ip"_s, u"10.0.0.2/32"_s } },
            u"ip"_s, u"10.0.0.9/32"_s },
    };
}

// Puts a real window over the container of ConnectionFixture. Each test opens a form in that
// window, drives it through its widgets or through setValue, and then reads the outcome from the
// node list. Saving and closing finish later in the event loop, so the tests wait for a state
// instead of checking straight after a click.
class NodeParameterDialogTest : public test::ConnectionFixture {
protected:
    // The base class goes first because the node list is read from m_container. The list is loaded
    // to the end before the test body runs, so a later addNode does not mix with the first load.
    void SetUp() override
    {
        ConnectionFixture::SetUp();
        m_window = std::make_unique<QWidget>();
        m_window->resize(1280, 800);
        m_window->show();
        runTask(m_container->read(nodesProvider)->loaded());
    }
    // The window goes first: its screens and dialogs were built on the fixture's container, so
    // they must be gone before the base class takes its own part down.
    void TearDown() override
    {
        m_window.reset();
        ConnectionFixture::TearDown();
    }

    // Returns a copy taken at the moment of the call, so a later save shows only in a new call.
    // Copy a node out of it, as in "const Node node = stored().back()"; a reference into the
    // result would dangle once the statement ends. The tests count on back() being the node added
    // last.
    std::vector<Node> stored() const { return m_container->read(nodesProvider)->nodes(); }

    // Opens the form in the test window as the app shows it and waits until it is laid out.
    NodeParameterDialog *open(NodeProtocol protocol, std::optional<Node> node)
    {
        // Starts the task and returns, so the test can work the form while the task is still
        // pending. The window is the context object, and the empty callback means that the end of
        // the task is not used.
        QCoro::connect(
            showNodeParameterDialog(*m_container, m_window.get(), protocol, std::move(node)), m_window.get(), [] {});
        // Looked up anew on each poll, because the dialog may not exist yet at the first one. If
        // none appears in time the result is null, which is why callers assert on it before use.
        NodeParameterDialog *dialog = nullptr;
        test::waitUntil([&] {
            dialog = m_window->findChild<NodeParameterDialog *>(u"node-parameter-dialog"_s);
            return dialog != nullptr && dialog->isVisible();
        });
        return dialog;
    }
    // True once the dialog object has left the window's tree; one that is merely hidden still
    // counts as open. After this turns true, an earlier dialog pointer must not be used again.
    bool closed() const { return m_window->findChild<NodeParameterDialog *>(u"node-parameter-dialog"_s) == nullptr; }
    // Only sends the click. What the save leads to is for the caller to wait for. The assertion in
    // here leaves this helper alone, not the test that called it.
    void clickSave(NodeParameterDialog *dialog)
    {
        auto *save = dialog->findChild<QPushButton *>(u"node-parameter-save"_s);
        ASSERT_NE(save, nullptr);
        QTest::mouseClick(save, Qt::LeftButton);
    }
    // Types into the field of `key` as a user would.
    static void type(NodeParameterDialog *dialog, const QString &key, const QString &text)
    {
        // Finds single-line editors only: a multi-line key has a QPlainTextEdit, and the name
        // field goes by "node-edit-name", so tests look those up themselves.
        auto *line = dialog->findChild<QLineEdit *>(u"node-param-"_s + key);
        ASSERT_NE(line, nullptr) << key.toStdString();
        // Selecting everything and pressing Delete clears the old text first, so the new text
        // replaces it instead of being added to it. An empty text therefore just clears the field.
        // Real key events pass through the editor, which setValue on the dialog does not require.
        line->selectAll();
        QTest::keyClick(line, Qt::Key_Delete);
        QTest::keyClicks(line, text);
    }

    // Owns, as their ancestor, the screens and dialogs that a test puts into it.
    std::unique_ptr<QWidget> m_window;
};

// For each row a link is built from form values and stored, and the same node then goes through
// three forms' worth of checks: a rename, a refused port and one changed option. The nodes pile up
// in one list over the loop, so back() is the current row's node as long as an edit keeps its
// place.
TEST_F(NodeParameterDialogTest, EveryProtocolEditsItsStoredNodeAndKeepsAnUnchangedLink)
{
    // A set, so two rows for one protocol count once and cannot make up for a protocol that has no
    // row.
    std::set<NodeProtocol> covered;
    // Raised before each use, giving 20001 for the first row and 20002 for the second. The list
    // refuses a link it already holds, and a port of its own keeps each row's link distinct.
    int port = 20000;
    for (const Representative &sample : representatives()) {
        covered.insert(sample.protocol);
        SCOPED_TRACE(nodeProtocolKey(sample.protocol).toStdString());
        // Without a node the codec gives the protocol's default form, so options that the row does
        // not mention still hold what a new form would hold.
        NodeFormValues form = NodeParameterCodec::values(sample.protocol, std::nullopt);
        form.set(u"name"_s, u"node "_s + nodeProtocolKey(sample.protocol));
        form.set(u"server"_s, u"srv.example"_s);
        form.set(u"port"_s, QString::number(++port));
        for (const auto &[key, text] : sample.texts) {
            form.set(key, text);
        }
        const QString link = NodeParameterCodec::build(sample.protocol, form, std::nullopt);
        runTask(m_container->read(nodesProvider)->addNode(link, QString()));
        const Node node = stored().back();
        // The later comparisons with "link" rest on this: the list has to store the text as it was
        // given.
        ASSERT_EQ(node.link, link);

        // Unchanged: the stored link stays as it is, the name is saved trimmed.
        NodeParameterDialog *dialog = open(sample.protocol, node);
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(dialog->unreadable());
        // Compared with the codec's reading of the stored node and not with the row's texts,
        // because the changed key need not be among them, as with obfs-param of shadowsocksR.
        EXPECT_EQ(dialog->values().text(sample.changedKey),
            NodeParameterCodec::values(sample.protocol, node).text(sample.changedKey));
        // The spaces on both sides show the trimming, and the new name shows that a rename alone
        // does not rewrite the link.
        dialog->setValue(u"name"_s, u"  renamed  "_s);
        clickSave(dialog);
        // The message after the assertion is evaluated only when it fails. The dialog is then
        // still in the window, so reading its error there is valid; after a success the pointer is
        // dead.
        ASSERT_TRUE(test::waitUntil([&] { return closed(); })) << dialog->generalError().toStdString();
        EXPECT_EQ(stored().back().link, link);
        EXPECT_EQ(stored().back().name, u"renamed"_s);

        // Invalid input: the field's message, the general error, and nothing saved.
        dialog = open(sample.protocol, stored().back());
        ASSERT_NE(dialog, nullptr);
        // 99999 lies above 65535, the highest port number, yet it is a whole number, so it is the
        // range that fails here and not the reading of the digits.
        type(dialog, u"port"_s, u"99999"_s);
        clickSave(dialog);
        ASSERT_TRUE(test::waitUntil([&] { return dialog->fieldErrors().contains(u"port"_s); }));
        auto *error = dialog->findChild<QLabel *>(u"node-param-error-port"_s);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->isVisible());
        // Only the start of the message is compared; what follows it may vary without failing the
        // test.
        EXPECT_TRUE(error->text().startsWith(u"Integer / 整数 "_s)) << error->text().toStdString();
        EXPECT_EQ(dialog->generalError(), u"Check the highlighted parameters"_s);
        EXPECT_FALSE(closed());
        EXPECT_EQ(stored().back().link, link);

        // Changed: the stored link reads back to the changed entry.
        type(dialog, u"port"_s, QString::number(port));
        // Typing a correction takes the general error away at once, before any new save. The port
        // typed is the one already stored, so the changed option is the only real difference left.
        EXPECT_TRUE(dialog->generalError().isEmpty());
        dialog->setValue(sample.changedKey, sample.changedText);
        clickSave(dialog);
        ASSERT_TRUE(test::waitUntil([&] { return closed(); })) << dialog->generalError().toStdString();
        const Node changed = stored().back();
        // The same id shows that the save replaced the stored node and did not add a second one.
        EXPECT_EQ(changed.id, node.id);
        EXPECT_NE(changed.link, link);
        EXPECT_EQ(changed.protocol, sample.protocol);
        // Reads the entry back from the saved link itself, so the check covers what was really
        // written and not what the form still held.
        const Json entry = ProxyLinkParser::parse(changed.name, changed.link);
        // The field is needed for its decode: the entry holds JSON values and the row holds form
        // text, so the text is decoded before the two are compared.
        for (const NodeParameterField &field : NodeParameterSchema::fields(sample.protocol)) {
            if (field.key == sample.changedKey) {
                EXPECT_EQ(NodeParameterSchema::read(entry, field.key), field.decode(sample.changedText));
            }
        }
        // Every other option reads back as before.
        NodeFormValues expected = NodeParameterCodec::values(sample.protocol, node);
        // Starting from the node as first stored, only the changed option and the new name are
        // moved over. Comparing whole forms then catches an option that the save lost or altered
        // on the way.
        expected.set(sample.changedKey, sample.changedText);
        expected.set(u"name"_s, changed.name);
        EXPECT_EQ(NodeParameterCodec::values(sample.protocol, changed), expected);
    }
    EXPECT_EQ(covered.size(), NodeParameterSchema::protocols().size());
}

// Goes the user's way from the menu button to the stored node, then enters the same values again
// through a second form to reach the refusal of a duplicate link.
TEST_F(NodeParameterDialogTest, AddingFromTheMenuOpensAnEmptyFormAndStoresTheNode)
{
    auto *page = new NodesScreen(*m_container);
    m_window->setLayout(new QVBoxLayout);
    // Adding the page to the layout makes the window its parent, which is why it is created with
    // new and not deleted here.
    m_window->layout()->addWidget(page);
    auto *menu = page->findChild<AddNodeMenu *>(u"add-node-menu"_s);
    ASSERT_NE(menu, nullptr);
    QTest::mouseClick(menu, Qt::LeftButton);
    // The button has its menu only after the click, so the entry can be looked up only once this
    // wait is over.
    ASSERT_TRUE(test::waitUntil([menu] { return menu->menu() != nullptr; }));
    QAction *entry = menu->menu()->findChild<QAction *>(u"node-menu-add-trojan"_s);
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    // Triggering the entry from code does not close the popup as a user's click would, so the test
    // closes it itself.
    menu->menu()->close();

    NodeParameterDialog *dialog = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (dialog = m_window->findChild<NodeParameterDialog *>()) != nullptr; }));
    EXPECT_EQ(dialog->findChild<QLabel *>(u"node-parameter-title"_s)->text(), u"Add node · Trojan"_s);
    EXPECT_TRUE(dialog->values().text(u"name"_s).isEmpty());
    // A new form has to equal the codec's default form in every field, not just in the empty name.
    EXPECT_EQ(dialog->values(), NodeParameterCodec::values(P::trojan, std::nullopt));

    // Required fields first.
    clickSave(dialog);
    ASSERT_TRUE(test::waitUntil([&] { return !dialog->fieldErrors().empty(); }));
    EXPECT_EQ(dialog->fieldErrors().at(u"server"_s), u"Required / 必填"_s);
    EXPECT_TRUE(stored().empty());

    auto *name = dialog->findChild<QLineEdit *>(u"node-edit-name"_s);
    ASSERT_NE(name, nullptr);
    QTest::keyClicks(name, u" Tokyo "_s);
    type(dialog, u"server"_s, u"jp.example"_s);
    type(dialog, u"password"_s, u"secret"_s);
    // Typing into a field removes that field's error without waiting for the next save.
    EXPECT_TRUE(dialog->fieldErrors().find(u"server"_s) == dialog->fieldErrors().end());
    // No port was typed, so the one in the default form has to pass the checks as it stands.
    clickSave(dialog);
    ASSERT_TRUE(test::waitUntil([&] { return m_window->findChild<NodeParameterDialog *>() == nullptr; }));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored().front().name, u"Tokyo"_s);
    EXPECT_EQ(stored().front().server, u"jp.example"_s);
    EXPECT_EQ(NodeLinkParser::parse(stored().front().link).protocol, P::trojan);

    // The same link again: the node list refuses it and the form says so.
    QCoro::connect(showNodeParameterDialog(*m_container, page, P::trojan), page, [] {});
    ASSERT_TRUE(test::waitUntil([&] { return (dialog = m_window->findChild<NodeParameterDialog *>()) != nullptr; }));
    // The same name, server and password as stored before, with the name already trimmed, so that
    // the link built from them comes out equal to the stored one.
    dialog->setValue(u"name"_s, u"Tokyo"_s);
    dialog->setValue(u"server"_s, u"jp.example"_s);
    dialog->setValue(u"password"_s, u"secret"_s);
    clickSave(dialog);
    // Waits for both conditions, so the text is read after the save has ended and the form has
    // settled on its error.
    ASSERT_TRUE(test::waitUntil([&] { return !dialog->saving() && !dialog->generalError().isEmpty(); }));
    // The form stays open and shows the list's own exception, with its type name and both
    // languages, behind the prefix of the form.
    EXPECT_EQ(dialog->generalError(),
        u"Submission failed: NodeLinkParseException: 该节点链接已存在 / Node link already exists"_s);
    EXPECT_EQ(stored().size(), 1u);
}

// The protocol is not passed in here: the title and the values have to come from the stored trojan
// link of the row that is handed to the table's edit action.
TEST_F(NodeParameterDialogTest, EditFromTheNodesTableOpensTheFormOfTheLinksProtocol)
{
    const QString link = u"trojan://pw@127.0.0.1:443?sni=localhost#row"_s;
    runTask(m_container->read(nodesProvider)->addNode(link, QString()));
    auto *page = new NodesScreen(*m_container);
    m_window->setLayout(new QVBoxLayout);
    m_window->layout()->addWidget(page);
    // The table fills after the page is built, so the test waits for the row before it uses the
    // table's actions.
    ASSERT_TRUE(test::waitUntil([page] { return page->myNodesTable()->model()->rowCount() == 1; }));
    ASSERT_TRUE(page->myNodesTable()->actions().onEditNode);
    // Calls the handler directly, so the test covers what the edit action does and not where its
    // button lies.
    page->myNodesTable()->actions().onEditNode(stored().front());
    NodeParameterDialog *dialog = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (dialog = m_window->findChild<NodeParameterDialog *>()) != nullptr; }));
    EXPECT_EQ(dialog->findChild<QLabel *>(u"node-parameter-title"_s)->text(), u"Edit node · Trojan"_s);
    EXPECT_EQ(dialog->values().text(u"password"_s), u"pw"_s);
    EXPECT_EQ(dialog->values().text(u"sni"_s), u"localhost"_s);
}

TEST_F(NodeParameterDialogTest, UnreadableNodeOpensWithItsIdentityAndNeverSaves)
{
    // Built by hand and not added to the list, which stays empty. A node found in the list at the
    // end could then only have come from this form.
    Node node;
    node.id = 77;
    node.name = u"broken"_s;
    node.server = u"b.example"_s;
    node.port = 8443;
    node.protocol = P::vmess;
    // The text after the scheme does not decode to a vmess entry, so the form has only the node's
    // own name, server and port to show.
    node.link = u"vmess://not-base64"_s;
    NodeParameterDialog *dialog = open(P::vmess, node);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->unreadable());
    EXPECT_EQ(dialog->values().text(u"name"_s), u"broken"_s);
    EXPECT_EQ(dialog->values().text(u"server"_s), u"b.example"_s);
    EXPECT_EQ(dialog->values().text(u"port"_s), u"8443"_s);
    EXPECT_EQ(dialog->generalError(), u"Unable to read existing parameters / 无法读取原节点参数"_s);
    auto *save = dialog->findChild<QPushButton *>(u"node-parameter-save"_s);
    EXPECT_FALSE(save->isEnabled());
    type(dialog, u"server"_s, u"c.example"_s);
    // An ordinary general error goes away on typing; this one has to stay, since no edit makes the
    // stored parameters readable.
    EXPECT_EQ(dialog->generalError(), u"Unable to read existing parameters / 无法读取原节点参数"_s);
    EXPECT_FALSE(save->isEnabled());
    // Calls save directly, past the disabled button, to show that the dialog itself also refuses
    // to store.
    runTask(dialog->save());
    EXPECT_TRUE(stored().empty());
}

TEST_F(NodeParameterDialogTest, AdvancedErrorsOpenTheSectionAndTwoColumnsStartAt550)
{
    // A representative node with an advanced integer option that applies as it stands.
    std::optional<Representative> sample;
    // Taken from the schema while the test runs, so no particular option is tied to this test.
    QString advancedKey;
    for (const Representative &candidate : representatives()) {
        NodeFormValues form = NodeParameterCodec::values(candidate.protocol, std::nullopt);
        for (const auto &[key, text] : candidate.texts) {
            form.set(key, text);
        }
        for (const NodeParameterField &field : NodeParameterSchema::fields(candidate.protocol)) {
            // The visibility check is made against the filled-in form: an option that depends on
            // another choice would stay hidden even with the section open, and the check for its
            // box below would fail.
            if (field.section == u"advanced" && field.type == NodeFieldType::integer && field.visible(form)) {
                advancedKey = field.key;
                // Copied, because the list being looped over is a temporary that ends with the
                // loop.
                sample = candidate;
                break;
            }
        }
        // The break above leaves only the loop over the fields; this one ends the search over the
        // protocols.
        if (sample) {
            break;
        }
    }
    ASSERT_TRUE(sample.has_value());
    NodeParameterDialog *dialog = open(sample->protocol, std::nullopt);
    ASSERT_NE(dialog, nullptr);
    dialog->setValue(u"name"_s, u"n"_s);
    dialog->setValue(u"server"_s, u"h.example"_s);
    // With the row's texts in place the advanced option applies in this form just as it did in the
    // search above.
    for (const auto &[key, text] : sample->texts) {
        dialog->setValue(key, text);
    }
    EXPECT_FALSE(dialog->advancedOpen());
    QWidget *box = dialog->findChild<QWidget *>(u"node-param-box-"_s + advancedKey);
    ASSERT_NE(box, nullptr);
    // Asks for visibility relative to the dialog, so the answer depends on the section being
    // closed and not on the state of the window around it.
    EXPECT_FALSE(box->isVisibleTo(dialog));
    dialog->setValue(advancedKey, u"-1"_s);
    // Runs the save to its end, so the two checks below need no wait. The box does get one, as it
    // becomes visible together with the newly opened section.
    runTask(dialog->save());
    EXPECT_TRUE(dialog->advancedOpen());
    EXPECT_TRUE(dialog->fieldErrors().contains(advancedKey));
    ASSERT_TRUE(test::waitUntil([box] { return box->isVisible(); }));
    EXPECT_TRUE(dialog->findChild<QLabel *>(u"node-param-error-"_s + advancedKey)->isVisible());
    EXPECT_TRUE(stored().empty());

    // Wide: single-line editors share rows; narrow: each takes the full width.
    QWidget *name = dialog->findChild<QWidget *>(u"node-param-box-name"_s);
    QWidget *server = dialog->findChild<QWidget *>(u"node-param-box-server"_s);
    // Equal y positions mean that both boxes sit in one row. The width is part of the condition
    // because the columns depend on the body's width and not on the window's.
    ASSERT_TRUE(test::waitUntil([&] { return dialog->bodyWidth() >= 550 && name->y() == server->y(); }));
    // At most half the body: with a body of 800 the box has to be narrower than 401.
    EXPECT_LT(name->width(), dialog->bodyWidth() / 2 + 1);
    m_window->resize(560, 800);
    ASSERT_TRUE(test::waitUntil([&] { return dialog->bodyWidth() < 550 && name->y() != server->y(); }));
    EXPECT_GE(name->width(), dialog->bodyWidth() - 1);
}

// Uses ssh because its form has both kinds of secret, a single-line password and a private key
// that spans lines.
TEST_F(NodeParameterDialogTest, SingleLineSecretsAreMaskedUntilRevealedMultiLineKeysReadAsTyped)
{
    NodeParameterDialog *dialog = open(P::ssh, std::nullopt);
    ASSERT_NE(dialog, nullptr);
    auto *password = dialog->findChild<QLineEdit *>(u"node-param-password"_s);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    QTest::mouseClick(dialog->findChild<QPushButton *>(u"node-param-reveal-password"_s), Qt::LeftButton);
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    // The same button hides the text again, so it works as a toggle and not as a one-time reveal.
    QTest::mouseClick(dialog->findChild<QPushButton *>(u"node-param-reveal-password"_s), Qt::LeftButton);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);

    // The private key spans lines: never obscured, so no show-or-hide button; the editor shows it as typed.
    const QString key = u"-----BEGIN KEY-----\nabc\n-----END KEY-----"_s;
    dialog->setValue(u"private-key"_s, key);
    auto *editor = dialog->findChild<QPlainTextEdit *>(u"node-param-private-key"_s);
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->toPlainText(), key);
    EXPECT_EQ(dialog->findChild<QPushButton *>(u"node-param-reveal-private-key"_s), nullptr);
    EXPECT_EQ(dialog->values().text(u"private-key"_s), key);
}

// Two forms in a row: vlessVision for the generated uuid, the switch and the dependent option,
// then mieru for the port range that takes the place of the port.
TEST_F(NodeParameterDialogTest, UuidGenerationMieruPortRangeAndBooleanVisibility)
{
    NodeParameterDialog *dialog = open(P::vlessVision, std::nullopt);
    ASSERT_NE(dialog, nullptr);
    // Saving the empty form puts the error on the uuid field, so that its removal by the generate
    // button can be seen below.
    runTask(dialog->save());
    ASSERT_TRUE(dialog->fieldErrors().contains(u"uuid"_s));
    QTest::mouseClick(dialog->findChild<QPushButton *>(u"node-param-uuid-generate"_s), Qt::LeftButton);
    // QUuid gives a null id for text it cannot read, so the next check also proves that the text
    // is well formed.
    const QUuid uuid(dialog->values().text(u"uuid"_s));
    EXPECT_FALSE(uuid.isNull());
    // Random is version 4.
    EXPECT_EQ(uuid.version(), QUuid::Random);
    EXPECT_EQ(dialog->findChild<QLineEdit *>(u"node-param-uuid"_s)->text(), dialog->values().text(u"uuid"_s));
    EXPECT_FALSE(dialog->fieldErrors().contains(u"uuid"_s));

    // A boolean option's switch writes "true"/"false"; a choice shows the options that depend on it at once.
    auto *toggle = dialog->findChild<CompactSwitch *>(u"node-param-skip-cert-verify"_s);
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(dialog->values().text(u"skip-cert-verify"_s), u"false"_s);
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(dialog->values().text(u"skip-cert-verify"_s), u"true"_s);
    EXPECT_TRUE(toggle->value());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(dialog->values().text(u"skip-cert-verify"_s), u"false"_s);
    QWidget *wsPath = dialog->findChild<QWidget *>(u"node-param-box-ws-opts.path"_s);
    ASSERT_NE(wsPath, nullptr);
    // The box exists from the start and is only hidden, which is why it can be found before the
    // network is set to ws.
    EXPECT_FALSE(wsPath->isVisibleTo(dialog));
    dialog->setValue(u"network"_s, u"ws"_s);
    EXPECT_TRUE(wsPath->isVisibleTo(dialog));
    emit dialog->closeRequested();
    // The next open looks for the same object name, so the old dialog has to be gone first or it
    // could be returned in place of the new one.
    ASSERT_TRUE(test::waitUntil([&] { return closed(); }));

    dialog = open(P::mieru, std::nullopt);
    ASSERT_NE(dialog, nullptr);
    auto *port = dialog->findChild<QLineEdit *>(u"node-param-port"_s);
    // Takes the first label found in the box as the caption; the star at its end marks a required
    // field.
    auto *caption = dialog->findChild<QWidget *>(u"node-param-box-port"_s)->findChild<QLabel *>();
    EXPECT_TRUE(port->isEnabled());
    EXPECT_TRUE(caption->text().endsWith(u" *"_s));
    dialog->setValue(u"port"_s, QString());
    dialog->setValue(u"port-range"_s, u"2090-2099"_s);
    // A port range stands in for the port, so the port's editor is switched off and its star goes
    // away, and the save below passes with the port left empty.
    EXPECT_FALSE(port->isEnabled());
    EXPECT_FALSE(caption->text().endsWith(u" *"_s));
    dialog->setValue(u"name"_s, u"m"_s);
    dialog->setValue(u"server"_s, u"m.example"_s);
    dialog->setValue(u"username"_s, u"u"_s);
    dialog->setValue(u"password"_s, u"p"_s);
    clickSave(dialog);
    ASSERT_TRUE(test::waitUntil([&] { return closed(); })) << dialog->generalError().toStdString();
    ASSERT_EQ(stored().size(), 1u);
    // The node's single port number is the start of the range, 2090 out of 2090-2099.
    EXPECT_EQ(stored().front().port, 2090);
}

// A boolean option that is off says "Off" in its own word, never the word for closing a window; one that is on
// says so as a state beside it ("An" beside "Aus"), not as the verb of the node menu's "Enable".
TEST_F(NodeParameterDialogTest, ASwitchReadsItsStateInEveryLanguage)
{
    // The language code is plain ASCII; the two words are UTF-8 and have to be read as such.
    struct Case {
        const char *language;
        const char *off;
        const char *on;
    };
    const Case cases[] = { { "en", "Off", "Enable" }, { "zh", "关闭", "启用" }, { "de", "Aus", "An" },
        { "ar", "إيقاف", "تشغيل" }, { "ru", "Выкл.", "Вкл." }, { "es", "Desactivado", "Activado" } };
    for (const auto &[language, off, on] : cases) {
        SCOPED_TRACE(language);
        // Set before the form opens, so that its texts are built in this language.
        AppI18n::setActiveLanguage(QString::fromLatin1(language));
        NodeParameterDialog *dialog = open(P::vlessVision, std::nullopt);
        ASSERT_NE(dialog, nullptr);
        auto *row = dialog->findChild<QWidget *>(u"node-param-row-skip-cert-verify"_s);
        ASSERT_NE(row, nullptr);
        auto *label = row->findChild<QLabel *>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), QString::fromUtf8(off));
        dialog->setValue(u"skip-cert-verify"_s, u"true"_s);
        // Read without waiting: the label has to follow the value within the setValue call.
        EXPECT_EQ(label->text(), QString::fromUtf8(on));
        emit dialog->closeRequested();
        ASSERT_TRUE(test::waitUntil([&] { return closed(); }));
    }
    // The language is shared by the whole process, and other tests here compare English texts.
    AppI18n::setActiveLanguage(u"en"_s);
}

// The fields keep their room from the scroll bar on the bar's side, which right to left is the left.
TEST_F(NodeParameterDialogTest, TheFieldsKeepClearOfTheScrollBarOnItsSideRightToLeftToo)
{
    m_window->resize(560, 800); // one column: the name field takes the body's width
    for (const char *language : { "en", "ar" }) {
        SCOPED_TRACE(language);
        AppI18n::setActiveLanguage(QString::fromLatin1(language));
        // The application's layout direction is set here as well as the language, and both are put
        // back at the end of the test.
        QApplication::setLayoutDirection(AppI18n::localeFor(QString::fromLatin1(language)).textDirection());
        NodeParameterDialog *dialog = open(P::vlessVision, std::nullopt);
        ASSERT_NE(dialog, nullptr);
        auto *scroll = dialog->findChild<QScrollArea *>(u"node-parameter-scroll"_s);
        auto *name = dialog->findChild<QLineEdit *>(u"node-edit-name"_s);
        ASSERT_NE(scroll, nullptr);
        ASSERT_NE(name, nullptr);
        // The rooms start at -1 and are filled in by each poll, so the messages below show the
        // last measured values.
        int leftRoom = -1;
        int rightRoom = -1;
        const bool barOnLeft = QString::fromLatin1(language) == u"ar"_s;
        const bool reachesTheFarSide = test::waitUntil([&] {
            const QRect field(name->mapTo(scroll->viewport(), QPoint()), name->size());
            leftRoom = field.left();
            // QRect::right() is the last column inside the field, hence the 1 taken off the width.
            // In a viewport 500 wide, a field from 0 to 489 leaves 500 - 1 - 489 = 10.
            rightRoom = scroll->viewport()->width() - 1 - field.right();
            // The side away from the bar has to reach the edge exactly. Waiting for that also
            // makes sure the layout has settled before the other side is measured.
            return (barOnLeft ? rightRoom : leftRoom) == 0;
        });
        EXPECT_TRUE(reachesTheFarSide) << leftRoom << " " << rightRoom;
        EXPECT_GE(barOnLeft ? leftRoom : rightRoom, 8) << leftRoom << " " << rightRoom;
        emit dialog->closeRequested();
        ASSERT_TRUE(test::waitUntil([&] { return closed(); }));
    }
    AppI18n::setActiveLanguage(u"en"_s);
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

// The form starts where the user starts: scrolled to its top, the name field shown and focused, for a new node
// and for an edited one of every protocol, in a small and a large window.
TEST_F(NodeParameterDialogTest, EveryFormOpensAtItsTopWithTheNameFieldFocused)
{
    // A widget gets the application's focus only in an active window, so without this the focus
    // check below would not find the name field.
    m_window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    // Not reset between the two window sizes: the same nodes are built again for the second size,
    // and only the port keeps their links apart in the one list.
    int port = 30000;
    for (const QSize size : { QSize(1280, 720), QSize(1920, 1080) }) {
        m_window->resize(size);
        for (const NodeProtocol protocol : NodeParameterSchema::protocols()) {
            NodeFormValues form = NodeParameterCodec::values(protocol, std::nullopt);
            // Lays the protocol's row over its defaults, so the edited form shows a filled-in
            // node.
            for (const Representative &sample : representatives()) {
                if (sample.protocol == protocol) {
                    for (const auto &[key, text] : sample.texts) {
                        form.set(key, text);
                    }
                }
            }
            form.set(u"name"_s, u"edited "_s + nodeProtocolKey(protocol));
            form.set(u"server"_s, u"srv.example"_s);
            form.set(u"port"_s, QString::number(++port));
            runTask(m_container->read(nodesProvider)
                        ->addNode(NodeParameterCodec::build(protocol, form, std::nullopt), QString()));
            const Node edited = stored().back();
            // An empty optional opens the form for a new node, the other one the form for the node
            // just stored.
            for (const std::optional<Node> &node : { std::optional<Node>(), std::optional<Node>(edited) }) {
                SCOPED_TRACE(nodeProtocolKey(protocol).toStdString() + (node ? " edit " : " add ")
                    + std::to_string(size.width()));
                NodeParameterDialog *dialog = open(protocol, node);
                ASSERT_NE(dialog, nullptr);
                auto *scroll = dialog->findChild<QScrollArea *>(u"node-parameter-scroll"_s);
                auto *name = dialog->findChild<QLineEdit *>(u"node-edit-name"_s);
                ASSERT_NE(scroll, nullptr);
                ASSERT_NE(name, nullptr);
                // Let the layout after the first resize settle, as the user sees the form.
                QTest::qWait(20);
                EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
                EXPECT_EQ(QApplication::focusWidget(), name)
                    << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
                // In viewport coordinates, so "contains" means that the whole field can be seen,
                // not just a part of it.
                const QRect shown(name->mapTo(scroll->viewport(), QPoint()), name->size());
                EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
                    << shown.y() << " in " << scroll->viewport()->height();
                for (const char *key : { "node-param-server", "node-param-port" }) {
                    auto *field = dialog->findChild<QLineEdit *>(QString::fromLatin1(key));
                    // These fields are checked only where the protocol's form has them and shows
                    // them at the moment.
                    if (field && field->isVisibleTo(dialog)) {
                        const QRect box(field->mapTo(scroll->viewport(), QPoint()), field->size());
                        EXPECT_TRUE(scroll->viewport()->rect().contains(box)) << key;
                    }
                }
                emit dialog->closeRequested();
                ASSERT_TRUE(test::waitUntil([&] { return closed(); }));
            }
        }
    }
}

// The form takes the height its fields need, as far as the window allows (its height less 80): in a large window a
// long form shows whole, and only where the window is too low does its body scroll, the frame then as high as the
// window allows. Opening the advanced options grows it again.
TEST_F(NodeParameterDialogTest, TheFormTakesTheHeightItsFieldsNeedAsFarAsTheWindowAllows)
{
    for (const QSize size : { QSize(1920, 1080), QSize(1216, 704) }) {
        m_window->resize(size);
        for (const NodeProtocol protocol : { NodeProtocol::vlessReality, NodeProtocol::hysteria2, NodeProtocol::ssh }) {
            SCOPED_TRACE(nodeProtocolKey(protocol).toStdString() + " " + std::to_string(size.width()));
            NodeParameterDialog *dialog = open(protocol, std::nullopt);
            ASSERT_NE(dialog, nullptr);
            auto *scroll = dialog->findChild<QScrollArea *>(u"node-parameter-scroll"_s);
            ASSERT_NE(scroll, nullptr);
            // The order matters: the closed form is measured first, and the toggle is then clicked
            // once on that same dialog, so the second pass sees it grow.
            for (const bool advanced : { false, true }) {
                if (advanced) {
                    auto *toggle = dialog->findChild<QPushButton *>(u"node-advanced-toggle"_s);
                    ASSERT_NE(toggle, nullptr);
                    toggle->click();
                }
                // The dialog sits inside a frame, and it is the frame's height that the window
                // limits.
                QWidget *frame = dialog->parentWidget();
                // 1000 for the window 1080 high and 624 for the one 704 high.
                const int allowed = size.height() - 80;
                // The frame follows the body once the new layout has reached it: it then shows the whole body or
                // is as high as the window allows.
                EXPECT_TRUE(test::waitUntil(
                    [&] { return scroll->verticalScrollBar()->maximum() == 0 || frame->height() >= allowed - 1; }));
                EXPECT_LE(frame->height(), allowed);
                // A maximum of 0 means that the body fits without scrolling. If it does scroll,
                // the frame must already have all the height allowed, give or take one pixel.
                if (scroll->verticalScrollBar()->maximum() > 0) {
                    EXPECT_GE(frame->height(), allowed - 1)
                        << "the body scrolls in a frame lower than the window allows";
                } else {
                    EXPECT_GT(frame->height(), 515) << "a long form shows whole";
                }
            }
            emit dialog->closeRequested();
            ASSERT_TRUE(test::waitUntil([&] { return closed(); }));
        }
    }
}

TEST(NodeParameterCaption, KeysOfTheTableCarryTheirNameAndTheKey)
{
    // Three cases in turn: a key with a name shows the name and the key, "_tuic-version" shows its
    // name alone, and a key without a name stands for itself in both languages.
    EXPECT_EQ(nodeParameterCaption(u"server"_s), (TextPair { u"server · server"_s, u"服务器地址 · server"_s }));
    EXPECT_EQ(nodeParameterCaption(u"_tuic-version"_s), (TextPair { u"TUIC version"_s, u"TUIC 版本"_s }));
    EXPECT_EQ(nodeParameterCaption(u"ws-opts.path"_s), (TextPair { u"ws-opts.path"_s, u"ws-opts.path"_s }));
}

} // namespace
} // namespace vesk
