/*
 * Checks the runner's pure string helpers: conversion between UTF-8 and UTF-16, program arguments,
 * path building and error messages. The helpers keep no state between calls, so each test passes
 * literals in and compares the result. Conversions come in a strict form, which returns no value
 * for malformed text, and a lenient form, which puts U+FFFD in its place. Arguments follow a third
 * rule: a malformed one becomes empty but keeps its position.
 */
#include "runner/native/command_line.h"
#include "runner/native/error_code.h"
#include "runner/native/runner_paths.h"
#include "runner/native/text_conversion.h"

#include <gtest/gtest.h>

namespace vesk::runner::native {
namespace {

TEST(TextConversion, StrictAndLenientUtf8)
{
    struct Case {
        std::string bytes;
        bool valid;
        std::u16string lenient;
    };
    // The number of U+FFFD marks matters: bytes that cannot begin or continue a valid sequence
    // give one each, so ED A0 80 gives three, while E7 BD is a valid beginning and gives one for
    // both bytes. The literal with FF is split because a hex escape would otherwise take in the
    // following b.
    const Case cases[] = {
        { "plain", true, u"plain" },
        { "\xe7\xbd\x91\xe7\xbb\x9c", true, u"\u7f51\u7edc" },
        { "\xf0\x9f\x98\x80", true, u"\U0001F600" },
        { "a\xff"
          "b",
            false, u"a\uFFFDb" },
        { "\xc0\xaf", false, u"\uFFFD\uFFFD" }, // overlong
        { "\xed\xa0\x80", false, u"\uFFFD\uFFFD\uFFFD" }, // a surrogate
        { "\xf4\x90\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD" }, // above U+10FFFF
        { "\xe7\xbd", false, u"\uFFFD" }, // cut short: one maximal subpart
        { "", true, u"" },
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.bytes);
        EXPECT_EQ(utf8ToUtf16(testCase.bytes).has_value(), testCase.valid);
        EXPECT_EQ(utf8ToUtf16Lenient(testCase.bytes), testCase.lenient);
    }
}

TEST(TextConversion, Utf16ToUtf8RejectsUnpairedSurrogates)
{
    EXPECT_EQ(utf16ToUtf8(u"N\u00e4\u00efve \U0001F600"), std::string("N\xc3\xa4\xc3\xafve \xf0\x9f\x98\x80"));
    // Surrogates are given as numbers because a universal character name may not denote one; the
    // final zero ends the string.
    const char16_t lone[] = { u'a', 0xD800, u'b', 0 };
    EXPECT_FALSE(utf16ToUtf8(lone).has_value());
    EXPECT_EQ(utf16ToUtf8Lenient(lone),
        "a\xef\xbf\xbd"
        "b");
    const char16_t trailing[] = { 0xDC00, 0 };
    EXPECT_FALSE(utf16ToUtf8(trailing).has_value());
    // U+1F600 takes two UTF-16 units, so the round trip also covers a surrogate pair.
    EXPECT_EQ(fromWide(toWide(u"x\U0001F600")), u"x\U0001F600");
}

TEST(CommandLine, ArgumentsKeepOrderAndBadOnesBecomeEmpty)
{
    const char16_t lone[] = { u'-', 0xDC01, 0 };
    // The explicit length of 8 keeps the zero and the text after it; without it the string would
    // already end at "cut".
    const std::u16string withZero(u"cut\0here", 8);
    // Each x is one unit and one byte, so the size of the result shows directly that the ten extra
    // units were cut off.
    const std::u16string huge(kMaxArgumentUnits + 10, u'x');
    const std::vector<std::string> arguments = argumentsFromUtf16(
        { u"--wait-for-restart", u"--name=N\u00e4\u00efve \u7f51\u7edc", lone, withZero, huge, u"" });
    ASSERT_EQ(arguments.size(), 6u);
    EXPECT_EQ(arguments[0], "--wait-for-restart");
    EXPECT_EQ(arguments[1], "--name=N\xc3\xa4\xc3\xafve \xe7\xbd\x91\xe7\xbb\x9c");
    EXPECT_EQ(arguments[2], "");
    EXPECT_EQ(arguments[3], "cut");
    EXPECT_EQ(arguments[4].size(), kMaxArgumentUnits);
    EXPECT_EQ(arguments[5], "");

    // The UTF-8 route follows the same rule: the bad argument is emptied, not dropped, and its
    // neighbours do not move.
    EXPECT_EQ(argumentsFromUtf8({ "ok", "bad\xff", "\xe7\xbd\x91" }),
        (std::vector<std::string> { "ok", "", "\xe7\xbd\x91" }));
}

TEST(CommandLine, WaitForRestartIsTheExactWholeArgument)
{
    EXPECT_TRUE(hasWaitForRestart({ "--updated", "--wait-for-restart" }));
    EXPECT_TRUE(hasWaitForRestart({ "--wait-for-restart", "x" }));
    EXPECT_FALSE(hasWaitForRestart({ "--Wait-For-Restart" }));
    EXPECT_FALSE(hasWaitForRestart({ "--wait-for-restart=1" }));
    EXPECT_FALSE(hasWaitForRestart({ " --wait-for-restart" }));
    EXPECT_FALSE(hasWaitForRestart({}));
}

TEST(RunnerPaths, TaskbarIdentityPaths)
{
    EXPECT_EQ(runnerFolderOf(u"C:\\Program Files\\Vesk\\vesk.exe"), u"C:\\Program Files\\Vesk");
    // Repeated separators before the file name are all removed, so the folder never ends in one.
    EXPECT_EQ(runnerFolderOf(u"C:\\Vesk\\\\vesk.exe"), u"C:\\Vesk");
    EXPECT_EQ(runnerFolderOf(u"C:/Vesk/vesk.exe"), u"C:/Vesk");
    EXPECT_EQ(runnerFolderOf(u"vesk.exe"), u"");
    EXPECT_EQ(roundedIconPathFor(u"C:\\Vesk"), u"C:\\Vesk\\data\\assets\\icon\\vesk-rounded.ico");
    EXPECT_EQ(pinnedShortcutFolderFor(u"C:\\Users\\a\\AppData\\Roaming"),
        u"C:\\Users\\a\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar");
    // The quotes keep a path with spaces together as one program name when the command is run.
    EXPECT_EQ(relaunchCommandFor(u"C:\\Vesk\\vesk.exe"), u"\"C:\\Vesk\\vesk.exe\"");
    EXPECT_EQ(relaunchIconFor(u"C:\\i.ico"), u"C:\\i.ico,0");
}

TEST(RunnerPaths, OnlyLowerCaseLnkFilesAreShortcuts)
{
    EXPECT_TRUE(isShortcutFileName(u"Vesk.lnk"));
    EXPECT_FALSE(isShortcutFileName(u"Vesk.LNK"));
    EXPECT_FALSE(isShortcutFileName(u"Vesk.lnk.txt"));
    // A bare extension has no name before it and is refused.
    EXPECT_FALSE(isShortcutFileName(u".lnk"));
    EXPECT_FALSE(isShortcutFileName(u"desktop.ini"));
}

TEST(RunnerPaths, SharingCoreSitsBesideTheRunner)
{
    EXPECT_EQ(sharingCorePathFor(u"C:\\Vesk\\vesk.exe", u"\\", u"vesk-share.exe"), u"C:\\Vesk\\vesk-share.exe");
    EXPECT_EQ(sharingCorePathFor(u"/opt/vesk/vesk", u"/", u"vesk-share"), u"/opt/vesk/vesk-share");
    // Without any separator the whole path is the folder.
    EXPECT_EQ(sharingCorePathFor(u"vesk.exe", u"\\", u"vesk-share.exe"), u"vesk.exe\\vesk-share.exe");
}

TEST(ErrorCodes, MessagesEndInTheUnsignedNumber)
{
    EXPECT_EQ(messageWithCode("Windows power request failed: ", 5), "Windows power request failed: 5");
    // The code is printed as unsigned: read as a signed 32-bit number, 0x80320009 would appear as
    // -2144206839.
    EXPECT_EQ(messageWithCode("x: ", 0x80320009), "x: 2150760457");
    EXPECT_EQ(messageWithCode("x: ", 0xFFFFFFFF), "x: 4294967295");
}

} // namespace
} // namespace vesk::runner::native
