// A rule row on its own: the port fields, the selectors' enable rules and what every edit hands on.

#include "client/features/policy/ui/rule_row.h"
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

// Covers both directions of the port text: splitPort gives the two fields what they show, and
// joinPort makes the stored text from them. The fields take the first comma-separated entry, and
// spaces around its numbers are dropped. For " 10 - 20 ,30" the entry before the comma is " 10 -
// 20 ", which gives 10 and 20, and the 30 is not shown.
TEST(RuleRowTest, PortTextsSplitAndJoinAsTheFieldsShowThem)
{
    struct Case {
        QString port;
        QString start;
        QString end;
    };
    for (const Case &c : std::vector<Case> { { u"1000-2000"_s, u"1000"_s, u"2000"_s }, { u" 80 "_s, u"80"_s, {} },
             { u"80,443"_s, u"80"_s, {} }, { u" 10 - 20 ,30"_s, u"10"_s, u"20"_s }, { {}, {}, {} } }) {
        const auto [start, end] = RuleRow::splitPort(c.port);
        EXPECT_EQ(start, c.start) << c.port.toStdString();
        EXPECT_EQ(end, c.end) << c.port.toStdString();
    }
    // The start decides whether there is a port at all: an end of 90 without a start gives an
    // empty text, not 90 or -90, and a start without an end gives a single port with no dash.
    EXPECT_EQ(RuleRow::joinPort({}, u"90"_s), QString());
    EXPECT_EQ(RuleRow::joinPort(u"8080"_s, {}), u"8080"_s);
    EXPECT_EQ(RuleRow::joinPort(u" 1 "_s, u"2"_s), u"1-2"_s);
}

// Drives one row with key presses and feeds each reported rule straight back through setRule, so
// the row is refreshed from inside its own callback while a field is being typed in.
TEST(RuleRowTest, EditsHandOnWholeRulesAndNeverOverwriteTyping)
{
    Rule rule(RuleAction::proxy, RuleType::domain, u"example.com"_s, std::nullopt, RuleDnsMode::china,
        RuleNetwork::any, u"80,443"_s);
    std::vector<Rule> reported;
    // The callback needs the row, which is still being built when the callback is handed over, so
    // it reaches it through this pointer. The pointer is null during construction; a row that
    // reported an edit from its constructor would dereference null here.
    RuleRow *rowPtr = nullptr;
    RuleRow row(rule, [&](const Rule &edited) {
        reported.push_back(edited);
        rowPtr->setRule(edited); // as the editor does: the draft comes back at once
    }, [] {});
    rowPtr = &row;
    row.show();
    auto *start = row.findChild<QLineEdit *>(u"rule-port-start"_s);
    auto *end = row.findChild<QLineEdit *>(u"rule-port-end"_s);
    auto *value = row.findChild<QLineEdit *>(u"rule-value"_s);
    EXPECT_EQ(start->text(), u"80"_s);
    EXPECT_EQ(end->text(), QString());

    // Typing into a port field stores one entry; the other entries of the list go.
    end->setFocus();
    // The port is rebuilt from the two fields, which hold 80 and 90 after these keys. The 443 was
    // in neither of them, so the edit turns 80,443 into 80-90.
    QTest::keyClicks(end, u"90"_s);
    EXPECT_EQ(reported.back().port, u"80-90"_s);
    start->setFocus();
    // With the whole text selected, one Backspace empties the field in a single edit instead of
    // leaving a digit behind.
    start->selectAll();
    QTest::keyClick(start, Qt::Key_Backspace);
    EXPECT_EQ(reported.back().port, QString()) << "no start, no port, whatever the end holds";
    start->setFocus();
    // Gives 8080 and not 8080-90: the empty port reported just before came back through setRule,
    // and the 90 typed earlier no longer counts as an end.
    QTest::keyClicks(start, u"8080"_s);
    EXPECT_EQ(reported.back().port, u"8080"_s);

    // The value as typed, with the cursor where the user left it.
    value->setFocus();
    // Starting at 0 makes a rewrite of the field visible. QLineEdit::setText moves the cursor to
    // the end, so if setRule set the text again after the "a", the comma would land last and give
    // "aexample.com," instead of "a,example.com".
    value->setCursorPosition(0);
    QTest::keyClicks(value, u"a,"_s);
    EXPECT_EQ(reported.back().matchValue, u"a,example.com"_s);
    EXPECT_EQ(value->cursorPosition(), 2);

    // A switch to ip turns the DNS selector off at automatic; the rule carries automatic.
    auto *dns = row.findChild<DesktopDropdown<RuleDnsMode> *>(u"rule-dns"_s);
    EXPECT_TRUE(dns->isSelectable());
    // The rule began with china as its DNS mode. Both the selector and row.rule() are checked, so
    // that what the row shows and what it holds cannot drift apart.
    row.setRule(reported.back().copyWith({ .type = RuleType::ip }));
    EXPECT_FALSE(dns->isSelectable());
    EXPECT_EQ(dns->value(), RuleDnsMode::automatic);
    EXPECT_EQ(row.rule().dnsMode, RuleDnsMode::automatic);
}

// A match rule applies to whatever reaches it, so the fields that would narrow it are off. The
// type selector depends on the current rule: five options with match last while the rule is a
// match, four once it is a geosite rule.
TEST(RuleRowTest, AMatchRuleDisablesItsValueNetworkAndPortsAndOffersDefault)
{
    Rule rule(RuleAction::direct, RuleType::match, {});
    RuleRow row(rule, [](const Rule &) {}, [] {});
    EXPECT_FALSE(row.findChild<QLineEdit *>(u"rule-value"_s)->isEnabled());
    EXPECT_FALSE(row.findChild<QLineEdit *>(u"rule-port-start"_s)->isEnabled());
    EXPECT_FALSE(row.findChild<QLineEdit *>(u"rule-port-end"_s)->isEnabled());
    EXPECT_FALSE(row.findChild<DesktopDropdown<RuleNetwork> *>(u"rule-network"_s)->isSelectable());
    const auto &types = row.findChild<DesktopDropdown<RuleType> *>(u"rule-type"_s)->options();
    ASSERT_EQ(types.size(), 5u);
    EXPECT_EQ(types.back().value, RuleType::match);
    EXPECT_EQ(types.back().label, u"Default"_s);

    // Once a geosite rule, the process and match types are gone from the selector.
    row.setRule(rule.copyWith({ .type = RuleType::geosite }));
    EXPECT_EQ(row.findChild<DesktopDropdown<RuleType> *>(u"rule-type"_s)->options().size(), 4u);
}

// Lays out the same six rows once per language, because label lengths differ and a selector width
// that suits one language may cut a label in another.
TEST(RuleRowTest, EverySelectorLabelShowsWholeAndTheColumnsLineUpInEachLanguage)
{
    // Between them the rows show every label of the four selectors.
    const std::vector<Rule> rules {
        Rule(RuleAction::proxy, RuleType::geosite, u"a"_s, std::nullopt, RuleDnsMode::foreign, RuleNetwork::any),
        Rule(RuleAction::direct, RuleType::domain, u"b"_s, std::nullopt, RuleDnsMode::china, RuleNetwork::tcp),
        Rule(RuleAction::block, RuleType::geoip, u"c"_s, std::nullopt, RuleDnsMode::automatic, RuleNetwork::udp),
        Rule(RuleAction::proxy, RuleType::ip, u"d"_s),
        Rule(RuleAction::proxy, RuleType::process, u"e"_s),
        Rule(RuleAction::proxy, RuleType::match, {}),
    };
    for (const char *code : { "en", "zh", "de", "ru" }) {
        QWidget window;
        window.resize(1100, 700);
        auto *scope = new DesktopLocaleScope(QString::fromLatin1(code), &window);
        scope->setGeometry(window.rect());
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        std::vector<RuleRow *> rows;
        for (const Rule &rule : rules) {
            rows.push_back(new RuleRow(rule, [](const Rule &) {}, [] {}));
            column->addWidget(rows.back());
        }
        scope->setContent(content);
        window.show();
        // Whether a label is cut, and how wide a selector is, can be told once the layout has
        // given the widgets their sizes, so the window has to be on screen before the checks.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        for (const QString &key : { u"rule-type"_s, u"rule-action"_s, u"rule-dns"_s, u"rule-network"_s }) {
            // The first row sets the measure: the selector with the same key in each row must be
            // exactly this wide, whatever label it shows.
            const int width = rows.front()->findChild<QWidget *>(key)->width();
            for (RuleRow *row : rows) {
                const QWidget *selector = row->findChild<QWidget *>(key);
                const auto *text = selector->findChild<OverflowTooltipText *>();
                ASSERT_NE(text, nullptr);
                EXPECT_FALSE(text->isCut()) << code << " " << key.toStdString() << " " << text->text().toStdString();
                EXPECT_EQ(selector->width(), width) << code << " " << key.toStdString() << ": the columns line up";
            }
        }
    }
}

} // namespace
} // namespace vesk
