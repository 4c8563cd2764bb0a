/*
 * Checks how the desktop's animation setting is read through gsettings and how the reduced-motion
 * preference follows it. A shell script named gsettings is put first on PATH, so the reader runs
 * it instead of the real tool. One test awaits the reader directly, the other reads the provider
 * and waits until the answer turns its value around: animations off means motion is reduced. PATH
 * belongs to the whole process, so it is put back before the next test.
 */
#include "client/platform/motion_preference.h"

#include "client/core/state/provider_container.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// A gsettings of the test's own first on PATH: it answers the animation key with `script`'s output and
// anything else with a failure. The real PATH comes back afterwards.
class FakeGsettings {
public:
    explicit FakeGsettings(const QByteArray &answer)
        : m_path(qgetenv("PATH"))
    {
        const QString file = m_dir.filePath(QStringLiteral("gsettings"));
        QFile script(file);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n"
                     "[ \"$*\" = \"get org.gnome.desktop.interface enable-animations\" ] || exit 1\n"
            + answer + "\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The old PATH stays behind the script's folder because the script itself needs it, for
        // example to find `yes`.
        qputenv("PATH", m_dir.path().toLocal8Bit() + ':' + m_path);
    }
    ~FakeGsettings() { qputenv("PATH", m_path); }

private:
    QTemporaryDir m_dir;
    QByteArray m_path;
};

#ifndef _WIN32
TEST(MotionPreferenceTest, ReadsGnomesAnimationSwitchAndTakesNoAnswerAsNoReduction)
{
    struct Case {
        const char *what;
        QByteArray answer;
        std::optional<bool> expected;
    };
    // nullopt is kept apart from false, so a failed read never counts as animations switched off.
    // `yes false` repeats a valid word without end: the reader has to stop it and drop what it has
    // read so far.
    const std::vector<Case> cases {
        { "animations switched off", "echo false", false },
        { "animations on", "echo true", true },
        { "no GNOME schema: gsettings fails", "echo 'No such schema' >&2; exit 1", std::nullopt },
        { "an answer of another kind", "echo \"'uint32 1'\"", std::nullopt },
        { "an endless answer is cut off", "yes false", std::nullopt },
    };
    for (const Case &c : cases) {
        FakeGsettings gsettings(c.answer);
        EXPECT_EQ(test::runTask(readDesktopAnimationsEnabled()), c.expected) << c.what;
    }
    const QByteArray path = qgetenv("PATH");
    // An empty folder as the whole PATH also hides a gsettings installed on the machine.
    QTemporaryDir empty;
    qputenv("PATH", empty.path().toLocal8Bit());
    EXPECT_EQ(test::runTask(readDesktopAnimationsEnabled()), std::nullopt) << "no gsettings at all";
    qputenv("PATH", path);
}

TEST(MotionPreferenceTest, TheProviderFollowsTheDesktopOnceItsAnswerIsIn)
{
    FakeGsettings gsettings("echo false");
    ProviderContainer container;
    const std::shared_ptr<MotionPreference> preference = container.read(motionPreferenceProvider);
    EXPECT_FALSE(preference->reduceMotion()) << "no reduction until the desktop has answered";
    EXPECT_TRUE(test::waitUntil([&] { return preference->reduceMotion(); }));
    container.dispose();
}
#endif

} // namespace
} // namespace vesk
