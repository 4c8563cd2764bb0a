#include "client/core/i18n/app_i18n.h"

#include <gtest/gtest.h>

#include <utility>

namespace vesk {
namespace {

// Texts of the tray menu, placeholders and dialogs of the desktop shell. Each must come out in the
// wanted language rather than fall back to English.
TEST(ShellTexts, ResolveInEveryTableLanguage)
{
    const std::pair<const char *, const char *> pairs[] = {
        { "Import subscription", "导入订阅" },
        { "Coming soon", "待后续实现" },
        { "Logs — Coming soon", "日志 — 待后续实现" },
        { "Show window", "显示窗口" },
        { "Connect", "连接" },
        { "Disconnect", "断开连接" },
        { "System proxy", "系统代理" },
        { "Quit", "退出" },
        { "LAN sharing", "局域网共享" },
    };
    for (const auto &[enText, zhText] : pairs) {
        const QString en = QString::fromUtf8(enText);
        const QString zh = QString::fromUtf8(zhText);
        for (const char *code : { "de", "ja", "ru", "id" }) {
            const QString text = AppI18n::pick(en, QString::fromLatin1(code), zh);
            EXPECT_FALSE(text.trimmed().isEmpty()) << code << ": " << enText;
            EXPECT_NE(text, en) << code << ": " << enText;
            EXPECT_NE(text, zh) << code << ": " << enText;
        }
    }
    EXPECT_EQ(AppI18n::pick(QStringLiteral("Quit"), QStringLiteral("de"), QStringLiteral("退出")),
        QStringLiteral("Beenden"));
    EXPECT_EQ(AppI18n::pick(QStringLiteral("Show window"), QStringLiteral("ja"), QStringLiteral("显示窗口")),
        QStringLiteral("ウィンドウを表示"));
}

} // namespace
} // namespace vesk
