/*
 * Checks the translation tables compiled into the program at two levels. The first tests parse the
 * raw JSON resources and demand a full set of non-empty texts in each row. The later ones go
 * through AppI18n and compare the texts it hands out for a few dotted keys and for English and
 * Chinese pairs. The tests share no state, so they can run in any order.
 */
#include "client/core/i18n/app_i18n.h"
#include "client/core/i18n/translation_tables.h"
#include "client/shared/json.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

// The compiled-in table files as they are, before the loader forgives anything.
Json rawTable(const QString &name)
{
    QFile file(detail::translationResourcePath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        // ADD_FAILURE marks the test as failed but does not leave the function, which a fatal
        // assertion could only do in a void one. The empty object then gives the callers a table
        // with no rows to walk.
        ADD_FAILURE() << "missing table " << name.toStdString();
        return Json::object();
    }
    const QByteArray bytes = file.readAll();
    // With exceptions turned off, malformed bytes give a discarded value. It is not an object, so
    // the expectation below reports it by table name instead of the parser throwing.
    Json parsed = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << name.toStdString() << " is not a JSON map";
    return parsed.is_object() ? parsed : Json::object();
}

bool nonEmptyText(const Json &value)
{
    // The type test has to come first, because get() throws on a value that is not a string.
    // Trimming makes a text of blanks count as empty.
    return value.is_string() && !fromUtf8(value.get<std::string>()).trimmed().isEmpty();
}

// Every row holds exactly the wanted codes, each with a non-empty text.
void expectMapRows(const QString &name, const QStringList &codes)
{
    const Json table = rawTable(name);
    for (auto it = table.begin(); it != table.end(); ++it) {
        const Json &row = it.value();
        // A fatal assertion leaves only this helper: the rest of the table goes unchecked, while
        // the calling test carries on.
        ASSERT_TRUE(row.is_object()) << name.toStdString() << ": " << it.key();
        // The size catches a surplus code and the loop below a missing one; only both together
        // prove an exact set.
        EXPECT_EQ(row.size(), std::size_t(codes.size())) << name.toStdString() << ": " << it.key();
        for (const QString &code : codes) {
            // contains() guards the lookup, since operator[] on a const object must not be given
            // an absent key.
            EXPECT_TRUE(row.contains(code.toStdString()) && nonEmptyText(row[code.toStdString()]))
                << name.toStdString() << ": " << it.key() << " lacks " << code.toStdString();
        }
    }
}

void expectListRows(const QString &name)
{
    const Json table = rawTable(name);
    for (auto it = table.begin(); it != table.end(); ++it) {
        const Json &row = it.value();
        ASSERT_TRUE(row.is_array()) << name.toStdString() << ": " << it.key();
        // A list row names no languages, so only its length can show that a text is missing or
        // surplus.
        EXPECT_EQ(row.size(), 14u) << name.toStdString() << ": " << it.key();
        for (const Json &entry : row) {
            EXPECT_TRUE(nonEmptyText(entry)) << name.toStdString() << ": " << it.key();
        }
    }
}

QStringList allCodes()
{
    QStringList codes;
    for (const AppLanguage &language : AppI18n::availableLanguages()) {
        codes.append(language.code);
    }
    return codes;
}

TEST(TranslationTablesData, DottedTablesHoldAllSixteenLanguages)
{
    expectMapRows(QStringLiteral("app_keys"), allCodes());
    expectMapRows(QStringLiteral("desktop_keys"), allCodes());
    // The row helpers accept a table with no rows, so these counts catch lost ones. They change
    // with each key added or removed.
    EXPECT_EQ(rawTable(QStringLiteral("app_keys")).size(), 50u);
    EXPECT_EQ(rawTable(QStringLiteral("desktop_keys")).size(), 29u);
}

TEST(TranslationTablesData, ChineseKeyedTablesHoldTheFourteenLanguages)
{
    expectMapRows(QStringLiteral("pick_table"), tableLanguages());
    expectListRows(QStringLiteral("feature_table"));
    expectListRows(QStringLiteral("desktop_feature_table"));
    expectListRows(QStringLiteral("onboarding_table"));
    const QDir fragments(QStringLiteral(":/vesk/i18n/features"));
    for (const QString &file : fragments.entryList({ QStringLiteral("*.json") }, QDir::Files)) {
        // Five characters are the length of ".json": a file "x.json" is passed on as "features/x",
        // since tables are named without their suffix.
        expectListRows(QStringLiteral("features/") + file.chopped(5));
    }
}

TEST(TranslationTablesData, DottedRowsAgreeWithTheirEnglishAndChinese)
{
    // Spot checks against the texts the pairs are written with: a row whose columns slipped fails here.
    const std::tuple<const char *, const char *, const char *> rows[] = {
        { "nav.profile", "Settings", "设置" },
        { "toast.themeSwitched", "Theme switched to", "主题已切换为" },
        { "biometric.enableReason", "Enable fingerprint unlock", "开启指纹解锁" },
    };
    for (const auto &[key, en, zh] : rows) {
        EXPECT_EQ(AppI18n::t(QString::fromLatin1(key), QStringLiteral("en")), QString::fromUtf8(en));
        EXPECT_EQ(AppI18n::t(QString::fromLatin1(key), QStringLiteral("zh")), QString::fromUtf8(zh));
    }
}

} // namespace
} // namespace vesk

namespace vesk {
namespace {

// Errors the connection engine raises through a text pair reach every language, including the ones whose
// Chinese text is only the start of the message.
TEST(TranslationTablesData, EngineMessagesHaveRowsInEveryLanguage)
{
    const std::vector<std::pair<QString, QString>> pairs {
        { QStringLiteral("The node group has not been saved"), QStringLiteral("节点组尚未保存") },
        { QStringLiteral("No node in the group passed the connection test"),
            QStringLiteral("节点组真连接检测未找到可用节点") },
        { QStringLiteral("Unable to confirm TUN is active: "), QStringLiteral("无法确认 TUN 已生效：") },
        { QStringLiteral("A proxy target cannot contain a comma"), QStringLiteral("代理目标不能包含逗号") },
        { QStringLiteral("The selected node \"%1\" cannot be used: %2"), QStringLiteral("所选节点“%1”无法使用：%2") },
        { QStringLiteral("Node \"%1\" of the selected group cannot be used: %2"),
            QStringLiteral("所选节点组中的节点“%1”无法使用：%2") },
        { QStringLiteral("The front proxy \"%1\" cannot be used: %2"), QStringLiteral("前置代理“%1”无法使用：%2") },
    };
    for (const auto &[en, zh] : pairs) {
        for (const QString &language : { QStringLiteral("ru"), QStringLiteral("ja"), QStringLiteral("de"),
                 QStringLiteral("ar"), QStringLiteral("id") }) {
            const QString text = AppI18n::pick(en, language, zh);
            // Getting the English text back counts as having no row for that language.
            EXPECT_NE(text, en) << zh.toStdString() << " in " << language.toStdString();
            EXPECT_FALSE(text.isEmpty());
        }
    }
    // The loop accepts whatever differs from the English, even a text from the wrong row, so one
    // translation is compared word for word.
    EXPECT_EQ(AppI18n::pick(QStringLiteral("The node group has not been saved"), QStringLiteral("de"),
                  QStringLiteral("节点组尚未保存")),
        QStringLiteral("Die Knotengruppe wurde noch nicht gespeichert"));
}

} // namespace
} // namespace vesk
