// The policy page driven as a user would, with the app's providers and the stand-in core connected: a new
// policy is created, activated, given rules, reordered by dragging and saved into the running core; unsaved
// edits are guarded; a save whose re-apply the core refuses still keeps the policy; the policy file goes out and
// comes back through the file dialogs, and an oversized file is refused.

#include "client/features/policy/store/policy_list_notifier.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/policy/ui/policy_editor_actions.h"
#include "client/features/policy/ui/policy_file_dialogs.h"
#include "client/features/policy/ui/policy_screen.h"
#include "client/features/policy/ui/rule_row.h"
#include "client/features/process_rules/state/process_rules_providers.h"
#include "client/ui/components/reorder_column.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/toolbar/toolbar_button.h"
#include "tests/support/app_look.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/support/button_ink.h"
#include "tests/support/wait_until.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

// File dialogs that answer the path the test sets (none: cancelled) and remember what they were asked.
class ScriptedFileDialogs final : public PolicyFileDialogs {
public:
    QCoro::Task<QString> saveLocation(QWidget *, QString label, QString extension, QString name) override
    {
        asked << label + u" *."_s + extension + u" "_s + name;
        return ready(answer);
    }
    QCoro::Task<QString> openFile(QWidget *, QString label, QString extension) override
    {
        asked << label + u" *."_s + extension;
        return ready(answer);
    }
    static QCoro::Task<QString> ready(QString value) { co_return value; }
    QString answer;
    QStringList asked;
};

using test::waitUntil;

class PolicyScreenTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        test::ConnectionFixture::SetUp();
        m_container->overrideWith<PolicyFileDialogs>(policyFileDialogsProvider, m_dialogs);
        runTask(m_container->read(policyListProvider)->loaded());
        m_window = std::make_unique<QWidget>();
        m_window->resize(1280, 720);
        m_page = new PolicyScreen(*m_container, m_window.get());
        m_page->resize(1280, 720);
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void TearDown() override
    {
        m_window.reset();
        test::ConnectionFixture::TearDown();
    }

    template<typename T = QWidget> T *find(const QString &key) const { return m_window->findChild<T *>(key); }
    void click(QWidget *widget)
    {
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    }
    QString snackText() const
    {
        const auto *label = find<QLabel>(u"snack-bar-text"_s);
        return label && label->isVisible() ? label->text() : QString();
    }
    std::optional<PolicyDraft> draft() const { return m_container->read(policyDraftProvider)->draft(); }
    QList<RuleRow *> rows() const
    {
        QList<RuleRow *> rows;
        for (const QPointer<QWidget> &row : find<ReorderColumn>(u"policy-rule-list"_s)->rows()) {
            rows << static_cast<RuleRow *>(row.data());
        }
        return rows;
    }
    QStringList draftValues() const
    {
        QStringList values;
        for (const Rule &rule : draft()->draft().rules) {
            values << rule.matchValue;
        }
        return values;
    }
    // The GEOSITE lines of the running core that carry one of the test's values, in the core's order.
    QStringList coreLines() const
    {
        QStringList lines;
        const Json config = runningConfig();
        if (!config.is_object() || !config.contains("rules")) {
            return lines;
        }
        for (const Json &line : config["rules"]) {
            const QString text = QString::fromStdString(line.get<std::string>());
            if (text.startsWith(u"GEOSITE,vesk-"_s)) {
                lines << text;
            }
        }
        return lines;
    }
    // The custom policy `id` as the store holds it now.
    std::optional<Policy> storedPolicy(qint64 id) const
    {
        const std::optional<Json> list = setting(QString(policy_keys::kCustomPolicies));
        if (!list || !list->is_array()) {
            return std::nullopt;
        }
        for (const Json &entry : *list) {
            const Policy policy = Policy::fromJson(entry);
            if (policy.id == id) {
                return policy;
            }
        }
        return std::nullopt;
    }
    void addRule(const QString &value)
    {
        click(find(u"policy-add-rule"_s));
        QLineEdit *field = rows().last()->findChild<QLineEdit *>(u"rule-value"_s);
        field->setFocus();
        QTest::keyClicks(field, value);
    }
    // Drags the row's handle and lets go over the middle of the upper half of `target`.
    void drag(RuleRow *row, RuleRow *target)
    {
        QWidget *handle = row->handle();
        const QPoint from = handle->mapToGlobal(handle->rect().center());
        const QPoint to = target->mapToGlobal(QPoint(target->width() / 2, target->height() / 4));
        QMouseEvent press(QEvent::MouseButtonPress, handle->rect().center(), from, Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(handle, &press);
        QMouseEvent move(QEvent::MouseMove, handle->mapFromGlobal(to), to, Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(handle, &move);
        QMouseEvent release(
            QEvent::MouseButtonRelease, handle->mapFromGlobal(to), to, Qt::LeftButton, Qt::NoButton, {});
        QApplication::sendEvent(handle, &release);
    }

    std::shared_ptr<ScriptedFileDialogs> m_dialogs = std::make_shared<ScriptedFileDialogs>();
    std::unique_ptr<QWidget> m_window;
    PolicyScreen *m_page = nullptr;
};

TEST_F(PolicyScreenTest, ANewPolicyIsActivatedEditedReorderedAndSavedIntoTheRunningCore)
{
    test::OriginServer origin("page");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);

    // A new policy: no question (nothing unsaved), an unsaved draft with "Cancel" and Save enabled.
    click(find(u"policy-new"_s));
    ASSERT_TRUE(waitUntil([&] { return draft() && !draft()->draft().id; }));
    EXPECT_EQ(draft()->draft().name, u"New policy"_s);
    EXPECT_EQ(find<ToolbarButton>(u"policy-undo"_s)->label(), u"Cancel"_s);
    EXPECT_TRUE(find<QLabel>(u"policy-status"_s)->text().endsWith(u" *"_s));

    // Three rules, typed into their rows.
    const QStringList values { u"vesk-alpha"_s, u"vesk-beta"_s, u"vesk-gamma"_s };
    for (const QString &value : values) {
        click(find(u"policy-add-rule"_s));
        QLineEdit *field = rows().last()->findChild<QLineEdit *>(u"rule-value"_s);
        field->setFocus();
        QTest::keyClicks(field, value);
    }
    EXPECT_EQ(draftValues(), values);
    EXPECT_EQ(find<QLabel>(u"rule-editor-details"_s)->text(), u"Custom routing rules · 3 rules"_s);

    // Saved: the policy gets its id and becomes the selected one.
    click(find(u"policy-save"_s));
    ASSERT_TRUE(waitUntil([&] { return draft()->draft().id.has_value() && !draft()->isDirty(); }));
    const qint64 id = *draft()->draft().id;
    EXPECT_EQ(m_container->read(selectedPolicyIdProvider)->value(), id);
    EXPECT_TRUE(waitUntil([&] { return snackText() == u"Saved 「New policy」"_s; }));

    // Activated from its tile: the running core takes its rules.
    click(find(u"activate-policy-"_s + QString::number(id)));
    ASSERT_TRUE(waitUntil([&] {
        return m_container->read(activePolicyIdProvider)->value() == id
            && !m_container->read(activatingPolicyIdProvider)->value();
    }));
    ASSERT_TRUE(waitUntil([&] { return coreLines().size() == 3; })) << coreLines().join(u" | "_s).toStdString();
    EXPECT_TRUE(coreLines()[0].contains(u"vesk-alpha"_s));

    // The last rule dragged to the top; the rows keep their fields and follow the new order.
    QLineEdit *gammaField = rows()[2]->findChild<QLineEdit *>(u"rule-value"_s);
    drag(rows()[2], rows()[0]);
    EXPECT_EQ(draftValues(), QStringList({ u"vesk-gamma"_s, u"vesk-alpha"_s, u"vesk-beta"_s }));
    EXPECT_EQ(rows()[0]->findChild<QLineEdit *>(u"rule-value"_s), gammaField);
    EXPECT_EQ(rows()[0]->findChild<QLabel *>(u"rule-position"_s)->text(), u"1"_s);

    // From the keyboard the grip moves its row one place: down, then back up.
    QWidget *grip = rows()[0]->handle();
    EXPECT_TRUE(grip->focusPolicy() & Qt::TabFocus);
    QTest::keyClick(grip, Qt::Key_Down);
    EXPECT_EQ(draftValues(), QStringList({ u"vesk-alpha"_s, u"vesk-gamma"_s, u"vesk-beta"_s }));
    QTest::keyClick(grip, Qt::Key_Up);
    QTest::keyClick(grip, Qt::Key_Up);
    EXPECT_EQ(draftValues(), QStringList({ u"vesk-gamma"_s, u"vesk-alpha"_s, u"vesk-beta"_s }));

    // Saving the active policy re-applies the configuration: the core holds the new order.
    click(find(u"policy-save"_s));
    ASSERT_TRUE(waitUntil([&] { return coreLines().size() == 3 && coreLines()[0].contains(u"vesk-gamma"_s); }));
    EXPECT_TRUE(coreLines()[1].contains(u"vesk-alpha"_s));
    EXPECT_TRUE(coreLines()[2].contains(u"vesk-beta"_s));
    EXPECT_EQ(status(), MihomoStatus::connected);
}

// A first start: no active policy was ever stored, so the built-in default is the one in use. Saving it
// while connected puts its new rules into the running core at once.
TEST_F(PolicyScreenTest, SavingTheDefaultPolicyOfAFirstStartAppliesItAtOnce)
{
    ASSERT_FALSE(m_container->read(activePolicyIdProvider)->value());
    test::OriginServer origin("page");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    ASSERT_TRUE(waitUntil([&] { return draft().has_value(); }));
    const std::optional<Policy> inUse = m_container->read(activePolicyProvider)->value();
    ASSERT_TRUE(inUse && inUse->id);
    ASSERT_EQ(draft()->draft().id, inUse->id) << "the editor opens on the policy in use";
    EXPECT_TRUE(coreLines().isEmpty());

    // The first rule's value rewritten, as a user types it.
    QLineEdit *field = rows().first()->findChild<QLineEdit *>(u"rule-value"_s);
    ASSERT_NE(field, nullptr);
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, u"vesk-first"_s);
    ASSERT_EQ(draftValues().first(), u"vesk-first"_s);
    click(find(u"policy-save"_s));
    ASSERT_TRUE(waitUntil([&] { return coreLines().size() == 1; })) << snackText().toStdString();
    EXPECT_TRUE(coreLines()[0].contains(u"vesk-first"_s));
    EXPECT_EQ(status(), MihomoStatus::connected);
    EXPECT_FALSE(m_container->read(activePolicyIdProvider)->value()) << "saving chooses no policy";
}

TEST_F(PolicyScreenTest, ASavedActivePolicyIsKeptWhenTheCoreRefusesToReapplyIt)
{
    test::OriginServer origin("page");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);

    click(find(u"policy-new"_s));
    ASSERT_TRUE(waitUntil([&] { return draft() && !draft()->draft().id; }));
    addRule(u"vesk-alpha"_s);
    click(find(u"policy-save"_s));
    ASSERT_TRUE(waitUntil([&] { return draft()->draft().id.has_value() && !draft()->isDirty(); }));
    const qint64 id = *draft()->draft().id;
    click(find(u"activate-policy-"_s + QString::number(id)));
    ASSERT_TRUE(waitUntil([&] {
        return m_container->read(activePolicyIdProvider)->value() == id
            && !m_container->read(activatingPolicyIdProvider)->value();
    }));
    ASSERT_TRUE(waitUntil([&] { return coreLines().size() == 1; }));

    // A process rule aimed at a group the core does not know, and routing switched on (which only stores):
    // from now on every configuration the app builds is one the core refuses.
    runTask(m_container->read(processRulesProvider)
                ->addBatch({ ProcessRule(u"bad.exe"_s, RuleMatchType::processName, u"bad.exe"_s,
                    ProcessRuleAction::proxy, u"NoSuchGroup"_s, std::nullopt, std::nullopt) }));
    runTask(m_container->read(processRoutingEnabledProvider)->setEnabled(true));

    addRule(u"vesk-beta"_s);
    showSnackBar(m_page, u"-"_s);
    click(find(u"policy-save"_s));
    ASSERT_TRUE(waitUntil([&] { return snackText().startsWith(u"Saved, but re-applying failed: "_s); }))
        << snackText().toStdString();
    EXPECT_GT(snackText().size(), u"Saved, but re-applying failed: "_s.size()) << "the core's reason follows";
    EXPECT_FALSE(snackText().contains(u"Save failed"_s));

    // Stored all the same: the draft is clean and the store holds both rules.
    EXPECT_FALSE(draft()->isDirty());
    const std::optional<Policy> stored = storedPolicy(id);
    ASSERT_TRUE(stored.has_value());
    QStringList values;
    for (const Rule &rule : stored->rules) {
        values << rule.matchValue;
    }
    EXPECT_EQ(values, QStringList({ u"vesk-alpha"_s, u"vesk-beta"_s }));
    EXPECT_EQ(m_container->read(activePolicyIdProvider)->value(), id);
}

// The policy list from the keyboard: the arrows walk the tiles, Enter selects one, and the focus stays on it
// when the list is rebuilt for the new selection.
TEST_F(PolicyScreenTest, TheKeyboardWalksTheTilesAndEnterSelects)
{
    const std::vector<Policy> policies = m_container->read(policyListProvider)->policies();
    ASSERT_GE(policies.size(), 2u);
    const QString first = u"policy-tile-"_s + QString::number(*policies[0].id);
    const QString second = u"policy-tile-"_s + QString::number(*policies[1].id);
    m_window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    find(first)->setFocus(Qt::TabFocusReason);
    auto press = [](Qt::Key key) { QTest::keyClick(static_cast<QWidget *>(nullptr), key); };
    press(Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), second);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return m_container->read(selectedPolicyIdProvider)->value() == policies[1].id; }));
    ASSERT_TRUE(
        waitUntil([&] { return QApplication::focusWidget() && QApplication::focusWidget()->objectName() == second; }));
    press(Qt::Key_Home);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), first);
}

// Tab walks a policy's rules in the order they are drawn, and "Add rule", drawn under them, comes after every Tab
// stop of the last rule, not among them.
TEST_F(PolicyScreenTest, TabReachesAddRuleAfterTheRules)
{
    m_window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    click(find(u"policy-new"_s));
    ASSERT_TRUE(waitUntil([&] { return draft() && !draft()->draft().id; }));
    for (int i = 0; i < 5; ++i) {
        click(find(u"policy-add-rule"_s));
    }
    ASSERT_EQ(rows().size(), 5);
    QWidget *addRule = find(u"policy-add-rule"_s);
    QWidget *lastRow = rows().last();
    rows().first()->findChild<QWidget *>(u"rule-type"_s)->setFocus(Qt::TabFocusReason);
    QList<QWidget *> walked;
    // A bound that only guards a lost focus; the chain of five rows is far shorter.
    for (int step = 0; step < 200 && QApplication::focusWidget() != addRule; ++step) {
        walked << QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), addRule);
    ASSERT_FALSE(walked.isEmpty());
    EXPECT_TRUE(lastRow->isAncestorOf(walked.last())) << "Add rule follows the last rule's controls";
    for (QWidget *stop : lastRow->findChildren<QWidget *>()) {
        if ((stop->focusPolicy() & Qt::TabFocus) && stop->isEnabled() && stop->isVisible()) {
            EXPECT_TRUE(walked.contains(stop)) << stop->objectName().toStdString() << " comes after Add rule";
        }
    }
    // And Shift+Tab leads back into the last rule.
    QTest::keyClick(addRule, Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_TRUE(lastRow->isAncestorOf(QApplication::focusWidget()));
}

// "Edit name" keeps the toolbar buttons' room between its pencil and its label, left to right and right to left.
TEST_F(PolicyScreenTest, EditNameLeavesTheToolbarsRoomBetweenIconAndLabel)
{
    // Drawn with the look the app starts with: the theme's palette and style sheet.
    const test::AppLook look;
    click(find(u"policy-new"_s));
    ASSERT_TRUE(waitUntil([&] { return draft().has_value(); }));
    auto *edit = find<QPushButton>(u"policy-edit-name-button"_s);
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(waitUntil([&] { return edit->isVisible(); }));
    const int toolbarGap = test::iconLabelGap(find(u"policy-import"_s));
    ASSERT_GT(toolbarGap, 0);
    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        m_page->setLayoutDirection(direction);
        QCoreApplication::processEvents();
        const int gap = test::iconLabelGap(edit);
        // Within the glyphs' own side bearings (the toolkit places a right-to-left label a pixel closer).
        EXPECT_GE(gap, toolbarGap - 2) << "direction " << int(direction);
        EXPECT_GE(edit->width(), edit->sizeHint().width());
    }
    m_page->setLayoutDirection(Qt::LeftToRight);
    QCoreApplication::processEvents();
    // The pencil stands out from the button's fill as a graphic must (3:1), as its label does: the outlined
    // button's accent on its faint accent fill.
    QWidget *window = edit->window();
    const QImage image = window->grab(QRect(edit->mapTo(window, QPoint()), edit->size())).toImage();
    const QColor ground = image.pixelColor(6, image.height() / 2);
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double groundLight = luminance(ground);
    const auto contrastAt = [&](int x) {
        double best = 1;
        for (int y = 3; y < image.height() - 3; ++y) {
            const double light = luminance(image.pixelColor(x, y));
            best = std::max(best, (std::max(light, groundLight) + 0.05) / (std::min(light, groundLight) + 0.05));
        }
        return best;
    };
    // The first run of ink from the start padding is the pencil.
    int x = 4;
    while (x < image.width() - 4 && contrastAt(x) < 1.5) {
        ++x;
    }
    double pencil = 1;
    for (; x < image.width() - 4 && contrastAt(x) >= 1.5; ++x) {
        pencil = std::max(pencil, contrastAt(x));
    }
    EXPECT_GE(pencil, 3.0);
    // Pill-shaped: a point 3 pixels in from a corner lies outside the rounding of a pill (though inside that of
    // an ordinary button's), on the page beside the button.
    const QImage around = window->grab(QRect(edit->mapTo(window, QPoint(-2, 0)), edit->size() + QSize(2, 0))).toImage();
    const QColor page = around.pixelColor(0, around.height() / 2);
    const QColor corner = around.pixelColor(2 + 3, 3);
    EXPECT_LE(std::abs(corner.red() - page.red()) + std::abs(corner.green() - page.green())
            + std::abs(corner.blue() - page.blue()),
        12);
}

TEST_F(PolicyScreenTest, UnsavedEditsAreGuardedByTheQuestion)
{
    ASSERT_TRUE(waitUntil([&] { return draft().has_value(); }));
    const auto actions = m_container->read(policyEditorActionsProvider);
    // Clean: the page may be left without a question.
    EXPECT_TRUE(runTask(actions->confirmDiscard(m_page)));
    EXPECT_EQ(find(u"policy-unsaved-changes-dialog"_s), nullptr);

    const int before = draft()->draft().ruleCount();
    click(find(u"policy-add-rule"_s));
    ASSERT_TRUE(draft()->isDirty());

    // "No, keep editing": false, the edit stays.
    auto first = actions->confirmDiscard(m_page);
    ASSERT_TRUE(waitUntil([&] { return find(u"policy-unsaved-changes-dialog"_s) != nullptr; }));
    // A second question while the dialog shows answers false at once.
    EXPECT_FALSE(runTask(actions->confirmDiscard(m_page)));
    click(find(u"policy-keep-editing"_s));
    EXPECT_FALSE(runTask(std::move(first)));
    EXPECT_EQ(draft()->draft().ruleCount(), before + 1);

    // Escape answers like "keep editing".
    auto escaped = actions->confirmDiscard(m_page);
    ASSERT_TRUE(waitUntil([&] { return find(u"policy-unsaved-changes-dialog"_s) != nullptr; }));
    QTest::keyClick(find(u"policy-unsaved-changes-dialog"_s)->parentWidget(), Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(escaped)));
    EXPECT_TRUE(draft()->isDirty());

    // "Yes, discard changes": true, the draft is back at its saved form.
    auto second = actions->confirmDiscard(m_page);
    ASSERT_TRUE(waitUntil([&] { return find(u"policy-discard-changes"_s) != nullptr; }));
    click(find(u"policy-discard-changes"_s));
    EXPECT_TRUE(runTask(std::move(second)));
    EXPECT_EQ(draft()->draft().ruleCount(), before);
    EXPECT_FALSE(draft()->isDirty());
}

TEST_F(PolicyScreenTest, APolicyFileGoesOutAndComesBackAndAnOversizedFileIsRefused)
{
    ASSERT_TRUE(waitUntil([&] { return draft().has_value(); }));
    const Policy original = draft()->draft();
    const QString path = m_dir.filePath(u"exported.json"_s);

    // Cancelled dialog: nothing happens.
    m_dialogs->answer.clear();
    click(find(u"policy-export"_s));
    QTest::qWait(50);
    EXPECT_FALSE(QFile::exists(path));

    m_dialogs->answer = path;
    click(find(u"policy-export"_s));
    ASSERT_TRUE(waitUntil([&] { return snackText() == u"Configuration exported to "_s + path; }));
    EXPECT_TRUE(m_dialogs->asked.last().startsWith(u"Vesk policy configuration *.json "_s));

    click(find(u"policy-import"_s));
    ASSERT_TRUE(waitUntil([&] { return snackText() == u"Configuration imported. Review and save it."_s; }))
        << snackText().toStdString();
    ASSERT_FALSE(draft()->draft().id.has_value()) << "an imported policy is a new, unsaved one";
    EXPECT_EQ(draft()->draft().name, original.name);
    EXPECT_EQ(draft()->draft().ruleCount(), original.ruleCount());
    EXPECT_FALSE(draft()->draft().isBuiltin);
    EXPECT_EQ(find<ToolbarButton>(u"policy-undo"_s)->label(), u"Cancel"_s);

    // One byte over 1 MiB is refused before it is read; exactly 1 MiB is read (and here fails to decode).
    const QString big = m_dir.filePath(u"big.json"_s);
    for (const qint64 size : { PolicyScreen::kMaxImportBytes + 1, PolicyScreen::kMaxImportBytes }) {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(size, ' '));
        file.close();
        m_dialogs->answer = big;
        showSnackBar(m_page, u"-"_s);
        click(find(u"policy-import"_s));
        ASSERT_TRUE(waitUntil([&] { return snackText().startsWith(u"Failed to import configuration: "_s); }));
        EXPECT_EQ(snackText().contains(u"Configuration file is too large"_s), size > PolicyScreen::kMaxImportBytes)
            << snackText().toStdString();
    }
}

} // namespace
} // namespace vesk
