// The screenshot tool's scenes as fixtures: every state they draw (a connected dashboard, a full nodes table,
// subscriptions with their servers, deployment results, each sharing state, the dialogs) in the window the app
// opens on a 1280x720 screen (1216x704), in every language the app offers, and again at 150 % (the same window on
// a 1920x1080 screen) where the run sets QT_SCALE_FACTOR. No label or button shows a text wider than its control,
// and a text the page cuts with an ellipsis on purpose shows its whole content in a tool tip.

#include "client/core/i18n/app_i18n.h"
#include "client/features/dashboard/ui/speed_test_card.h"
#include "client/ui/window/adaptive_desktop_window.h"
#include "tests/client/ui/window/text_fit.h"
#include "tools/screenshots/shot_support.h"

#include <QDir>
#include <QScrollArea>
#include <QSet>

#include <gtest/gtest.h>

#include <vector>

namespace vesk {
namespace {

// Takes each shot of a scene by looking at what it shows: every cut text once per language, under the name of
// the first shot that shows it.
class FitShooter final : public shots::Shooter {
public:
    // A short settle: the layout is done once the window has turned its loop a few times; fades need not end.
    FitShooter()
        : Shooter(QString(), 60)
    { }

    QStringList taken;

protected:
    bool take(QWidget &widget, const QString &name) override
    {
        taken << name;
        QStringList cuts = test::cutTexts(&widget);
        // The speed gauge fits its caption by type size: a long one takes two lines at the size the English
        // caption has before it is set smaller.
        for (const auto *gauge : widget.findChildren<dashboard::SpeedGauge *>()) {
            if (!gauge->isVisible()) {
                continue;
            }
            dashboard::SpeedGauge english;
            english.resize(gauge->size());
            english.setState({ 0, 10, false }, QStringLiteral("—"), QStringLiteral("Download speed"));
            const int base = english.phaseLayout().font.pixelSize();
            if (const int size = gauge->phaseLayout().font.pixelSize(); size < base) {
                cuts << QStringLiteral("speed gauge \"%1\": its caption is set in %2 px, the English one in %3 px")
                            .arg(gauge->phaseText())
                            .arg(size)
                            .arg(base);
            }
        }
        // The sidebar's free-import entry, where a scene shows it, is whole in the list without scrolling it.
        for (const auto *scroll : widget.findChildren<QScrollArea *>(QStringLiteral("sidebar-scroll"))) {
            const auto *entry = scroll->findChild<QWidget *>(QStringLiteral("sidebar-free-import-prompt"));
            if (scroll->isVisible() && entry && entry->isVisible()) {
                const QRect shown(entry->mapTo(scroll->viewport(), QPoint()), entry->size());
                if (!scroll->viewport()->rect().contains(shown)) {
                    cuts << QStringLiteral("sidebar free-import entry: %1 to %2 in a list %3 high")
                                .arg(shown.top())
                                .arg(shown.bottom())
                                .arg(scroll->viewport()->height());
                }
            }
        }
        for (const QString &cut : cuts) {
            if (!m_reported.contains(cut)) {
                m_reported.insert(cut);
                ADD_FAILURE() << name.toStdString() << ": " << cut.toStdString();
            }
        }
        return true;
    }

private:
    QSet<QString> m_reported;
};

std::vector<std::string> offeredLanguages()
{
    std::vector<std::string> codes;
    for (const AppLanguage &offered : AppI18n::availableLanguages()) {
        codes.push_back(offered.code.toStdString());
    }
    return codes;
}

class ScenesFitTest : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite()
    {
        // The look the screenshots have: the bundled fonts of the build (CTest names its folder), the theme.
        const QString bin = qEnvironmentVariable("VESK_BIN_DIR");
        shots::prepareSceneLook(bin.isEmpty() ? QString() : QDir(bin).filePath(QStringLiteral("data/assets")));
    }
    void TearDown() override { AppI18n::setActiveLanguage(m_language); }

    QString m_language = AppI18n::activeLanguage();
};

TEST_P(ScenesFitTest, NoTextIsCutInAnySceneInTheWindowOfA1280x720Screen)
{
    const QSize window = preferredWindowSize(QSizeF(1280, 720)).toSize();
    ASSERT_EQ(window, QSize(1216, 704));
    const QString language = QString::fromStdString(GetParam());
    ASSERT_EQ(AppI18n::availableLanguages().size(), 16u);
    ASSERT_FALSE(shots::scenes().empty());
    shots::SceneStage stage;
    FitShooter shooter;
    for (const shots::Scene &scene : shots::scenes()) {
        SCOPED_TRACE(scene.name.toStdString());
        const qsizetype before = shooter.taken.size();
        stage.run(scene, shooter, language, window);
        // A scene that could not reach its state takes no shot, and would show nothing here.
        EXPECT_GT(shooter.taken.size(), before) << "no shot taken";
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, ScenesFitTest, ::testing::ValuesIn(offeredLanguages()),
    [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

} // namespace
} // namespace vesk
