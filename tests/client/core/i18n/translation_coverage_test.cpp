#include "client/core/i18n/app_i18n.h"
#include "client/core/i18n/translation_tables.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

// Every English and Chinese pair written in the app's sources must have its rows in the translation tables, or
// the fourteen table languages silently show English. The pairs are found the way they are written: two string
// literals in a row (each maybe wrapped in QStringLiteral or written u"…"_s, maybe split over several lines),
// the first with Latin words and the second with Chinese.

namespace vesk {
namespace {

struct FoundPair {
    QString en;
    QString zh;
    QString where;
};

// The source without comments; string and character literals are kept as they are.
QString withoutComments(const QString &source)
{
    QString out;
    out.reserve(source.size());
    const qsizetype n = source.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = source.at(i);
        if (c == u'"' || c == u'\'') {
            qsizetype j = i + 1;
            while (j < n && source.at(j) != c) {
                j += source.at(j) == u'\\' ? 2 : 1;
            }
            out += source.mid(i, j + 1 - i);
            i = j + 1;
        } else if (source.mid(i, 2) == u"//") {
            const qsizetype end = source.indexOf(u'\n', i);
            i = end < 0 ? n : end;
        } else if (source.mid(i, 2) == u"/*") {
            const qsizetype end = source.indexOf(u"*/", i + 2);
            i = end < 0 ? n : end + 2;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// The value of one or more adjacent literals ("a" "b" → ab), with the escapes the sources use.
QString literalValue(const QString &literals)
{
    static const QRegularExpression piece(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    QString value;
    for (auto it = piece.globalMatch(literals); it.hasNext();) {
        const QString raw = it.next().captured(1);
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw.at(i) != u'\\' || i + 1 == raw.size()) {
                value += raw.at(i);
                continue;
            }
            const QChar escaped = raw.at(++i);
            value += escaped == u'n' ? QChar(u'\n') : escaped == u't' ? QChar(u'\t') : escaped;
        }
    }
    return value;
}

std::vector<FoundPair> pairsIn(const QString &path, const QString &relative)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    const QString source = withoutComments(QString::fromUtf8(file.readAll()));
    static const QString one = QStringLiteral(R"re("(?:[^"\\]|\\.)*")re");
    static const QString literal = QStringLiteral(R"re((?:(?:QStringLiteral|QString::fromUtf8)\(\s*)?(?:u8|u)?()re")
        + one + QStringLiteral(R"re((?:\s*(?:u8|u)?)re") + one + QStringLiteral(R"re()*)(?:_s|_L1)?\s*\)?)re");
    static const QRegularExpression pair(literal + QStringLiteral(R"re(\s*,\s*)re") + literal);
    static const QRegularExpression chinese(
        QStringLiteral("[\\x{3000}-\\x{303f}\\x{4e00}-\\x{9fff}\\x{ff00}-\\x{ffef}]"));
    // Keys, codes and option names ("name", "zh", "update-details") are not texts of their own.
    static const QRegularExpression wording(QStringLiteral("[A-Z ]"));
    std::vector<FoundPair> found;
    for (auto it = pair.globalMatch(source); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString en = literalValue(match.captured(1));
        const QString zh = literalValue(match.captured(2));
        if (!zh.contains(chinese) || en.contains(chinese) || !en.contains(wording)) {
            continue;
        }
        const qsizetype line = source.left(match.capturedStart()).count(u'\n') + 1;
        found.push_back({ en, zh, relative + u':' + QString::number(line) });
    }
    return found;
}

// A row in any table that AppI18n::pick reads for a Chinese text.
bool hasRow(const QString &zh, const QString &language)
{
    const auto &tables = detail::TranslationTables::instance();
    if (const auto row = tables.pickTable.constFind(zh); row != tables.pickTable.constEnd()) {
        return !row->value(language).isEmpty();
    }
    if (const auto index = tables.appKeys.byChinese.constFind(zh); index != tables.appKeys.byChinese.constEnd()) {
        return !tables.appKeys.rows[std::size_t(*index)].second.value(language).isEmpty();
    }
    return onboardingTranslation(zh, language) || featureTranslation(zh, language)
        || desktopFeatureTranslation(zh, language) || screenTranslation(zh, language);
}

TEST(TranslationCoverage, EveryPairInTheSourcesHasItsRows)
{
    const QString root = qEnvironmentVariable("VESK_SOURCE_DIR");
    ASSERT_FALSE(root.isEmpty()) << "VESK_SOURCE_DIR names the source tree (ctest sets it)";
    std::map<QString, FoundPair> missing;
    std::size_t checked = 0;
    QDirIterator files(root + QStringLiteral("/client"), { QStringLiteral("*.cpp"), QStringLiteral("*.h") },
        QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        for (const FoundPair &found : pairsIn(path, path.mid(root.size() + 1))) {
            ++checked;
            for (const QString &language : tableLanguages()) {
                if (!hasRow(found.zh, language)) {
                    missing.emplace(found.zh, found);
                    break;
                }
            }
        }
    }
    // The scan itself must keep finding the app's pairs; a broken pattern would pass everything.
    EXPECT_GT(checked, 500u);
    for (const auto &[zh, found] : missing) {
        ADD_FAILURE() << found.where.toStdString() << ": \"" << found.en.toStdString() << "\" / \"" << zh.toStdString()
                      << "\" has no row for every table language";
    }
}

// A text built from a count (trCount) needs a singular row beside its own, or a count of one reads with the form
// for many ("1 Stunden") in every table language.
TEST(TranslationCoverage, EveryCountedTextHasASingularRow)
{
    const QString root = qEnvironmentVariable("VESK_SOURCE_DIR");
    ASSERT_FALSE(root.isEmpty()) << "VESK_SOURCE_DIR names the source tree (ctest sets it)";
    static const QRegularExpression call(QStringLiteral(R"re(\btrCount\(([^;]*))re"));
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    static const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    std::size_t counted = 0;
    QDirIterator files(
        root + QStringLiteral("/client"), { QStringLiteral("*.cpp") }, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString source = withoutComments(QString::fromUtf8(file.readAll()));
        for (auto calls = call.globalMatch(source); calls.hasNext();) {
            const QString arguments = calls.next().captured(1);
            for (auto texts = literal.globalMatch(arguments); texts.hasNext();) {
                const QString zh = texts.next().captured(1);
                if (!zh.contains(chinese)) {
                    continue;
                }
                ++counted;
                for (const QString &language : tableLanguages()) {
                    EXPECT_TRUE(hasRow(AppI18n::singularKey(zh), language))
                        << path.mid(root.size() + 1).toStdString() << ": \"" << zh.toStdString() << "\" in "
                        << language.toStdString();
                }
            }
        }
    }
    EXPECT_GT(counted, 5u) << "the scan finds the app's counted texts";
}

// The scan reads pairs in each way the sources write them, and leaves keys and comments alone.
TEST(TranslationCoverage, ScanFindsPairsAsTheSourcesWriteThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("sample.cpp")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"src(
        // pickCurrent("Commented out", "注释");
        AppI18n::pickCurrent("Plain", "普通");
        stateError(QStringLiteral("Wrapped \"quoted\""), QStringLiteral("包装"));
        tr(u"Suffixed"_s, u"后缀"_s);
        TextPair{ QStringLiteral("Split over "
                                 "two lines"),
            QStringLiteral("分成"
                           "两行") };
        { QStringLiteral("name"), QStringLiteral("节点名") };
    )src");
    file.close();
    std::vector<std::pair<QString, QString>> texts;
    for (const FoundPair &found : pairsIn(file.fileName(), QStringLiteral("sample.cpp"))) {
        texts.emplace_back(found.en, found.zh);
    }
    const std::vector<std::pair<QString, QString>> expected {
        { QStringLiteral("Plain"), QStringLiteral("普通") },
        { QStringLiteral("Wrapped \"quoted\""), QStringLiteral("包装") },
        { QStringLiteral("Suffixed"), QStringLiteral("后缀") },
        { QStringLiteral("Split over two lines"), QStringLiteral("分成两行") },
    };
    EXPECT_EQ(texts, expected);
}

} // namespace
} // namespace vesk
