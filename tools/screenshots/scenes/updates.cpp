// The update dialog in each of its states: the offer (plain, forced, downloaded), the download under way,
// the verification, the hand-over to the installer and a failure.
#include "client/features/updates/ui/update_dialog.h"
#include "client/ui/components/dialog_card.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_palette.h"
#include "tools/screenshots/shot_support.h"

#include <QPainter>
#include <QVBoxLayout>

namespace vesk::shots {
namespace {

// Puts each update body into a dialog card over a plain window and saves one shot per state. The
// bodies get made-up update data and progress values, so nothing is downloaded or installed to
// reach a state. Offers come first, then the progress screens from a table. Each shot has its own
// window and a newly made body, so no state carries over from one to the next.
UpdateInfo fixture(PackageFormat format)
{
    UpdateInfo info;
    info.hasUpdate = true;
    info.currentVersion = QStringLiteral("1.4.2");
    info.latestVersion = QStringLiteral("1.5.0");
    info.downloadUrl = QStringLiteral("https://downloads.vesk.online/Vesk-Setup-1.5.0.exe");
    info.sizeBytes = 48'734'208;
    // As long as a SHA-256 digest in hex, 64 digits.
    info.sha256 = QString(64, QLatin1Char('a'));
    // Mixes both bullet signs and ends in a line break, so the notes view is drawn with each of
    // them.
    info.releaseNotes = QStringLiteral("- 新增托盘菜单快速切换节点\n- 悬浮窗显示实时速率\n* 修复订阅刷新偶尔失败的问题\n");
    info.releasedAt = QDateTime(QDate(2026, 12, 10), QTime(8, 0), Qt::UTC);
    info.format = format;
    return info;
}

// Takes over `body`: adding it to the column makes it a child of the card. It must therefore be
// created with new and passed in only once.
void shoot(SceneContext &context, const QString &base, QWidget *body)
{
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, AppPalette::color(AppPalette::canvas));
    window.setPalette(palette);
    window.resize(context.size);
    window.show();
    auto *card = new DialogCard;
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(body);
    auto *layer = new OverlayLayer(&window, AppPalette::color(AppPalette::barrier));
    // Centres the card on the layer, which is built on the window after that has its size.
    layer->centerContent(card, QSize(480, 760), 24);
    spin(200);
    context.shooter.save(window, context.name(base));
}

void shootUpdates(SceneContext &context)
{
    const UpdateInfo exe = fixture(PackageFormat::windowsExe);
    shoot(context, QStringLiteral("update-offer"), new UpdateOfferBody(exe));
    UpdateInfo forced = fixture(PackageFormat::linuxAppImage);
    forced.forceUpdate = true;
    // Notes and release date are removed as well, so this shot also shows the offer without its
    // optional parts.
    forced.releaseNotes.clear();
    forced.releasedAt.reset();
    shoot(context, QStringLiteral("update-offer-forced"), new UpdateOfferBody(forced));
    auto *prepared = new UpdateOfferBody(exe);
    // The downloaded state is set on the widget; the update data is the same as in the plain
    // offer.
    prepared->setPrepared(true);
    shoot(context, QStringLiteral("update-offer-downloaded"), prepared);

    // File name, update and progress for each shot. The download stands at 20,971,520 of
    // 48,734,208 bytes, about 43 percent, and the verification at the full size. Only the failure
    // carries an error text.
    const std::vector<std::tuple<QString, UpdateInfo, UpdateProgress>> progress {
        { QStringLiteral("update-starting"), exe, { UpdatePhase::starting, 0, 0, 0, std::nullopt } },
        { QStringLiteral("update-downloading"), exe,
            { UpdatePhase::downloading, 20'971'520, exe.sizeBytes, 3'355'443, std::nullopt } },
        { QStringLiteral("update-verifying"), fixture(PackageFormat::linuxAppImage),
            { UpdatePhase::verifying, exe.sizeBytes, exe.sizeBytes, 0, std::nullopt } },
        { QStringLiteral("update-installing"), exe, { UpdatePhase::installing, 0, 0, 0, std::nullopt } },
        { QStringLiteral("update-handed-over"), fixture(PackageFormat::linuxDeb),
            { UpdatePhase::done, 0, 0, 0, std::nullopt } },
        { QStringLiteral("update-failed"), fixture(PackageFormat::linuxRpm),
            { UpdatePhase::failed, 0, 0, 0, QStringLiteral("Bad state: SHA256 校验失败，请重新下载") } },
    };
    for (const auto &[base, info, state] : progress) {
        auto *screen = new UpdateProgressScreen(info);
        // Set before the screen is put into a window, so the shot has no earlier state to move on
        // from.
        screen->setProgress(state);
        shoot(context, base, screen);
    }
}

const bool registered = registerScene(QStringLiteral("updates"), shootUpdates);

} // namespace
} // namespace vesk::shots
