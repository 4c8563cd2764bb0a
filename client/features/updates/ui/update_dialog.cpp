/*
 * Shows the update dialog and the notice of a failed installation as overlays, and keeps the
 * dialog in step with the UpdateManager. The two show functions mark a dialog as open in the
 * manager, build the content in a layer over the context and suspend until that layer is
 * destroyed, then clear the mark. UpdateDialog stacks an offer page and a progress page and lets
 * refresh() choose between them from the manager's state whenever it reports a change. The pages
 * only emit signals for their buttons, which the dialog turns into installing, cancelling or
 * closing. A close request dismisses the layer, and its destruction resumes the waiting coroutine.
 */
#include "client/features/updates/ui/update_dialog.h"
#include "client/ui/components/dialog_card.h"

#include "client/core/api/makers_site.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/features/updates/update_manager.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

// Holds the one launcher of the process, created at first use. It is returned by reference so that
// setReleasePageLauncher() can replace it in place.
std::function<bool(const QUrl &)> &releasePageLauncher()
{
    static std::function<bool(const QUrl &)> launcher = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    return launcher;
}

// Creates the label without a parent; the layout it is added to gives it one and with it an owner.
// The colour is set in the palette, where setTextColor() can replace it later. An empty key leaves
// the object name unset.
QLabel *label(const QString &text, TextRole role, const QString &key = QString())
{
    auto *item = new QLabel(text);
    const TextStyle style = AppTheme::dark().textStyle(role);
    item->setFont(style.font);
    QPalette palette = item->palette();
    palette.setColor(QPalette::WindowText, style.color);
    item->setPalette(palette);
    if (!key.isEmpty()) {
        item->setObjectName(key);
    }
    return item;
}

void setTextColor(QLabel *item, QRgb argb)
{
    // Works on a copy of the label's own palette, so its other colours stay as they are.
    QPalette palette = item->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(argb));
    item->setPalette(palette);
}

QPushButton *button(const QString &text, const QString &key, bool outlined)
{
    auto *item = new QPushButton(text);
    item->setObjectName(key);
    if (outlined) {
        item->setProperty("variant", u"outlined"_s);
    }
    item->setCursor(Qt::PointingHandCursor);
    return item;
}

QLabel *glyph(const QString &name, QRgb color, int size)
{
    auto *icon = new QLabel;
    // The pixmap is requested for the label's device pixel ratio, while the fixed size below is in
    // logical pixels and keeps layouts from stretching the icon.
    icon->setPixmap(AppIcons::pixmap(name, AppPalette::color(color), size, icon->devicePixelRatioF()));
    icon->setFixedSize(size, size);
    return icon;
}

// A rounded, faintly filled box (notes card, metric boxes).
class Panel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
        painter.setBrush(AppPalette::color(AppPalette::fillSubtle));
        // A pen one pixel wide is centred on its path, so the rectangle is drawn half a pixel
        // further in. In a 100 by 40 widget it runs from (0.5, 0.5) to (99.5, 39.5), which keeps
        // the whole outline inside and on whole pixels.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

// A small label over a value.
QWidget *metricBox(const QString &caption, QLabel *value, bool boxed)
{
    QWidget *box = boxed ? new Panel : new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(boxed ? 14 : 0, boxed ? 10 : 0, boxed ? 14 : 0, boxed ? 10 : 0);
    column->setSpacing(4);
    column->addWidget(label(caption, TextRole::smallLabel));
    const TextStyle style = AppTheme::dark().textStyle(boxed ? TextRole::titleMedium : TextRole::bodyLarge);
    // The caller passes a plain label and may keep the pointer to change the text later; font and
    // colour are set here because they depend on whether the metric is boxed.
    value->setFont(style.font);
    setTextColor(value, AppPalette::textPrimary);
    column->addWidget(value);
    return box;
}

QString phaseTitle(const UpdateProgress &progress, const UpdateInfo &info)
{
    // There is no default branch, so compilers that check enum switches can point out a phase
    // added later. The return after the switch covers values outside the enum.
    switch (progress.phase) {
    case UpdatePhase::starting:
        return u"准备下载..."_s;
    case UpdatePhase::downloading:
        return u"正在下载 v"_s + info.latestVersion;
    case UpdatePhase::verifying:
        return u"校验中..."_s;
    case UpdatePhase::installing:
        return u"准备安装"_s;
    case UpdatePhase::done:
        return u"下载完成"_s;
    case UpdatePhase::failed:
        return u"下载失败"_s;
    }
    return QString();
}

QString formatHint(PackageFormat format)
{
    // The wording depends on who completes the installation: the EXE and AppImage texts announce
    // an automatic restart, the deb and rpm texts ask for a confirmation in the system's software
    // centre. finishedLine() makes the same split, so change both together.
    switch (format) {
    case PackageFormat::windowsExe:
        return u"下载完成后将自动启动 EXE 安装程序，应用会自动重启"_s;
    case PackageFormat::linuxDeb:
        return u"下载完成后会调用系统软件中心安装 deb 包，需要手动确认"_s;
    case PackageFormat::linuxRpm:
        return u"下载完成后会调用系统软件中心安装 rpm 包，需要手动确认"_s;
    case PackageFormat::linuxAppImage:
        return u"下载完成后会替换当前 AppImage，应用会自动重启"_s;
    }
    return QString();
}

QString finishedLine(PackageFormat format)
{
    switch (format) {
    case PackageFormat::windowsExe:
        return u"✅ 安装程序已启动，应用将自动重启"_s;
    case PackageFormat::linuxDeb:
    case PackageFormat::linuxRpm:
        return u"✅ 安装包已交给系统软件中心，请手动确认"_s;
    case PackageFormat::linuxAppImage:
        return u"✅ AppImage 已替换，应用将自动重启"_s;
    }
    return QString();
}

// The dialog's layer: a click beside the dialog never closes it; Escape does unless the update is forced.
class UpdateDialogLayer : public OverlayLayer {
public:
    UpdateDialogLayer(QWidget *context, bool forced)
        : OverlayLayer(context, AppPalette::color(AppPalette::barrier))
    {
        setDismissOnEscape(!forced);
    }

protected:
    // Accepted without calling the handler of OverlayLayer, so the press neither reaches that
    // handler nor travels on to a parent widget.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
};

// Outlives the layer it watches, so the awaiting coroutine has a live sender to hear from.
class LayerGone : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // Relays the destroyed signal of a layer. Since this class is declared with Q_OBJECT in a .cpp
    // file, the .moc include at the end is needed for it to link.
    void gone();
};

} // namespace

QString updateMetricBytes(qint64 bytes)
{
    return updateByteLabel(bytes);
}

QString updateEtaText(qint64 seconds)
{
    // 59 gives "59s", 60 gives "1m 0s" and 125 gives "2m 5s". There is no hour step, so 3725 gives
    // "62m 5s".
    if (seconds < 60) {
        return QString::number(seconds) + u"s"_s;
    }
    return u"%1m %2s"_s.arg(seconds / 60).arg(seconds % 60);
}

QStringList releaseNoteLines(const QString &notes)
{
    QStringList lines;
    // The pair "\r\n" comes first in the pattern so that it counts as one break. "- Fixed
    // login\r\n\r\n* New icon" becomes the two lines "Fixed login" and "New icon".
    const QStringList raw = notes.split(QRegularExpression(u"\r\n|\r|\n"_s));
    for (const QString &line : raw) {
        QString text = line.trimmed();
        if (text.isEmpty()) {
            continue;
        }
        // Removes a single list marker, because the card shows the lines without bullets; "-- x"
        // keeps its second dash.
        if (text.startsWith(u'-') || text.startsWith(u'*')) {
            text = text.mid(1).trimmed();
        }
        lines << text;
    }
    return lines;
}

void setReleasePageLauncher(std::function<bool(const QUrl &)> launcher)
{
    // An empty function restores opening the page through QDesktopServices, so a replacement can
    // be undone by passing {}.
    releasePageLauncher()
        = launcher ? std::move(launcher) : [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

// ---- UpdateOfferBody

UpdateOfferBody::UpdateOfferBody(const UpdateInfo &info, QWidget *parent)
    : QWidget(parent)
    , m_info(info)
    , m_title(label(QString(), TextRole::headlineLarge, u"update-title"_s))
    , m_install(button(QString(), u"update-install"_s, false))
{
    // The content is built once from the update info. Only the title and the text of the install
    // button change afterwards, through setPrepared(), which is why those two are members.
    setObjectName(u"update-offer"_s);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 24);
    column->setSpacing(14);

    auto *party = new QLabel(u"🎉"_s);
    QFont partyFont = party->font();
    partyFont.setPixelSize(44);
    party->setFont(partyFont);
    party->setAlignment(Qt::AlignCenter);
    column->addWidget(party);
    m_title->setAlignment(Qt::AlignCenter);
    column->addWidget(m_title);

    auto *versions = label(QString(), TextRole::bodyLarge, u"update-versions"_s);
    // Rich text is needed to colour the new version. Both versions are therefore escaped, or a "<"
    // in them would be read as markup. The three values go into one arg() call, which replaces
    // them in a single pass, so a "%2" inside a version stays as it is.
    versions->setTextFormat(Qt::RichText);
    versions->setText(u"Vesk %1 &nbsp;→&nbsp; <span style=\"color:%2; font-weight:700\">%3</span>"_s.arg(
        info.currentVersion.toHtmlEscaped(), AppPalette::color(AppPalette::accentLight).name(),
        info.latestVersion.toHtmlEscaped()));
    versions->setAlignment(Qt::AlignCenter);
    setTextColor(versions, AppPalette::textSecondary);
    column->addWidget(versions);

    const QStringList notes = releaseNoteLines(info.releaseNotes);
    // An update without release notes gets no card at all, not even its heading.
    if (!info.releaseNotes.isEmpty()) {
        auto *card = new Panel;
        card->setObjectName(u"update-notes"_s);
        auto *notesColumn = new QVBoxLayout(card);
        notesColumn->setContentsMargins(16, 12, 16, 12);
        notesColumn->setSpacing(6);
        notesColumn->addWidget(label(u"📋 更新内容"_s, TextRole::titleSmall));
        for (const QString &line : notes) {
            auto *item = label(line, TextRole::bodyMedium, u"update-note-line"_s);
            item->setWordWrap(true);
            notesColumn->addWidget(item);
        }
        column->addWidget(card);
    }

    auto *metrics = new QHBoxLayout;
    metrics->setSpacing(12);
    auto *size = new QLabel(info.sizeLabel() + u" · "_s + packageFormatLabel(info.format));
    size->setObjectName(u"update-size"_s);
    // A release without a date shows a dash, so the box keeps its place beside the size.
    auto *date = new QLabel(info.releasedAt ? info.releasedAt->date().toString(u"yyyy-MM-dd"_s) : u"—"_s);
    date->setObjectName(u"update-date"_s);
    metrics->addWidget(metricBox(u"下载大小"_s, size, true), 1);
    metrics->addWidget(metricBox(u"发布时间"_s, date, true), 1);
    column->addLayout(metrics);

    auto *hint = new QHBoxLayout;
    hint->setSpacing(8);
    hint->addWidget(glyph(u"info"_s, AppPalette::textMuted, 14), 0, Qt::AlignTop);
    auto *hintText = label(u"下载完成后将自动安装新版本，应用可能会重启"_s, TextRole::hint);
    hintText->setWordWrap(true);
    hint->addWidget(hintText, 1);
    column->addLayout(hint);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto *details = button(u"查看详情"_s, u"update-details"_s, true);
    connect(details, &QPushButton::clicked, this, &UpdateOfferBody::releasePageClicked);
    buttons->addWidget(details, 1);
    // A forced update has no button to postpone it. Together with the layer's disabled Escape key
    // this leaves only the details and the installation on the offer page.
    if (!info.forceUpdate) {
        auto *later = button(u"稍后"_s, u"update-postpone"_s, true);
        connect(later, &QPushButton::clicked, this, &UpdateOfferBody::postponeClicked);
        buttons->addWidget(later, 1);
    }
    m_install->setIcon(AppIcons::icon(u"download"_s, Qt::white));
    connect(m_install, &QPushButton::clicked, this, &UpdateOfferBody::updateClicked);
    // The stretch factors are 1, 1 and 2 with the postpone button, giving the install button about
    // half of the row, and 1 and 2 without it, giving about two thirds.
    buttons->addWidget(m_install, 2);
    column->addSpacing(4);
    column->addLayout(buttons);
    // Title and install button were created with empty texts and get their first ones here.
    setPrepared(false);
}

void UpdateOfferBody::setPrepared(bool prepared)
{
    // Being downloaded takes precedence over being forced, so a forced update that is prepared is
    // titled as downloaded and no longer as required. The button emits the same signal in both
    // states.
    m_title->setText(prepared ? u"新版本已下载"_s : m_info.forceUpdate ? u"必须升级"_s : u"发现新版本"_s);
    m_install->setText(prepared ? u"安装更新"_s : u"立即升级"_s);
}

// ---- UpdateProgressScreen

UpdateProgressScreen::UpdateProgressScreen(const UpdateInfo &info, QWidget *parent)
    : QWidget(parent)
    , m_info(info)
    , m_icon(new QLabel)
    , m_title(label(QString(), TextRole::headlineMedium, u"update-progress-title"_s))
    , m_line(label(QString(), TextRole::bodyLarge, u"update-progress-line"_s))
    , m_bar(new QProgressBar)
    , m_metrics(new QWidget)
    , m_received(new QLabel)
    , m_total(new QLabel)
    , m_rate(new QLabel)
    , m_remaining(new QLabel)
    , m_running(new QWidget)
    , m_failed(new QWidget)
    , m_finished(label(finishedLine(info.format), TextRole::bodyLarge, u"update-finished"_s))
{
    setObjectName(u"update-progress"_s);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 24);
    column->setSpacing(14);
    m_icon->setFixedSize(44, 44);
    column->addWidget(m_icon, 0, Qt::AlignHCenter);
    m_title->setAlignment(Qt::AlignCenter);
    column->addWidget(m_title);
    m_line->setAlignment(Qt::AlignCenter);
    m_line->setWordWrap(true);
    // Lets the user select and copy the error that this line shows after a failure.
    m_line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_line);

    m_bar->setObjectName(u"update-progress-bar"_s);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    column->addWidget(m_bar);
    m_metrics->setObjectName(u"update-metrics"_s);
    auto *metrics = new QHBoxLayout(m_metrics);
    metrics->setContentsMargins(0, 0, 0, 0);
    metrics->setSpacing(12);
    m_received->setObjectName(u"update-metric-received"_s);
    m_total->setObjectName(u"update-metric-total"_s);
    m_rate->setObjectName(u"update-metric-rate"_s);
    m_remaining->setObjectName(u"update-metric-remaining"_s);
    metrics->addWidget(metricBox(u"已下载"_s, m_received, false), 1);
    metrics->addWidget(metricBox(u"总大小"_s, m_total, false), 1);
    metrics->addWidget(metricBox(u"下载速度"_s, m_rate, false), 1);
    metrics->addWidget(metricBox(u"剩余"_s, m_remaining, false), 1);
    column->addWidget(m_metrics);

    // The hint and the finished line depend only on the package format, so they are set once here
    // and not in setProgress().
    auto *hint = label(formatHint(info.format), TextRole::hint, u"update-format-hint"_s);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    column->addWidget(hint);

    auto *running = new QHBoxLayout(m_running);
    running->setContentsMargins(0, 0, 0, 0);
    running->setSpacing(10);
    auto *cancel = button(u"取消下载"_s, u"update-cancel"_s, true);
    auto *background = button(u"后台下载"_s, u"update-background"_s, false);
    connect(cancel, &QPushButton::clicked, this, &UpdateProgressScreen::cancelClicked);
    connect(background, &QPushButton::clicked, this, &UpdateProgressScreen::backgroundClicked);
    running->addWidget(cancel, 1);
    running->addWidget(background, 1);
    auto *failed = new QHBoxLayout(m_failed);
    failed->setContentsMargins(0, 0, 0, 0);
    failed->setSpacing(10);
    auto *close = button(u"关闭"_s, u"update-close"_s, true);
    auto *retry = button(u"重试"_s, u"update-retry"_s, false);
    // The close button of the failed state emits the same signal as the cancel button;
    // UpdateDialog::cancel() tells the cases apart by the manager's state.
    connect(close, &QPushButton::clicked, this, &UpdateProgressScreen::cancelClicked);
    connect(retry, &QPushButton::clicked, this, &UpdateProgressScreen::retryClicked);
    failed->addWidget(close, 1);
    failed->addWidget(retry, 1);
    setTextColor(m_finished, AppPalette::success);
    m_finished->setAlignment(Qt::AlignCenter);
    m_finished->setWordWrap(true);
    column->addSpacing(4);
    // The three groups share the bottom of the column, and setProgress() leaves exactly one of
    // them visible.
    column->addWidget(m_running);
    column->addWidget(m_failed);
    column->addWidget(m_finished);
    // Puts the widgets into a consistent state before the manager has reported anything; otherwise
    // all three groups would show at once.
    setProgress(UpdateProgress {});
}

// Sets the view from the given progress alone, without remembering the last call. It can therefore
// be called repeatedly and in any order of phases, for example when a retry leads from failed back
// to downloading.
void UpdateProgressScreen::setProgress(const UpdateProgress &progress)
{
    const bool failed = progress.phase == UpdatePhase::failed;
    const bool finishing = progress.phase == UpdatePhase::installing || progress.phase == UpdatePhase::done;
    m_icon->setPixmap(failed
            ? AppIcons::pixmap(u"circle-x"_s, AppPalette::color(AppPalette::error), 44, m_icon->devicePixelRatioF())
            : AppIcons::pixmap(u"download"_s, AppPalette::color(AppPalette::accent), 44, m_icon->devicePixelRatioF()));
    m_title->setText(phaseTitle(progress, m_info));
    if (failed) {
        // A missing error and an empty one both get the general text, so a failure never shows a
        // blank line.
        const QString error = progress.error && !progress.error->isEmpty() ? *progress.error : u"未知错误"_s;
        m_line->setText(error);
        setTextColor(m_line, AppPalette::error);
    } else {
        // A fraction of 0.4567 reads "45.7%" here, rounded to one decimal, while the bar below is
        // set to 456 of 1000, cut to a whole number.
        m_line->setText(
            finishing ? u"准备启动安装程序..."_s : QString::number(progress.fraction() * 100.0, 'f', 1) + u"%"_s);
        setTextColor(m_line, AppPalette::textSecondary);
    }
    m_bar->setVisible(!failed);
    m_metrics->setVisible(!failed);
    if (progress.phase == UpdatePhase::verifying || progress.phase == UpdatePhase::installing) {
        // An equal minimum and maximum of 0 turns a QProgressBar into a busy indicator, for phases
        // in which the bar shows no measured share.
        m_bar->setRange(0, 0);
    } else {
        // The range must be restored before the value is set, because QProgressBar ignores a value
        // outside its current range.
        m_bar->setRange(0, 1000);
        m_bar->setValue(static_cast<int>(progress.fraction() * 1000.0));
    }
    m_received->setText(updateMetricBytes(progress.received));
    m_total->setText(updateMetricBytes(progress.total));
    m_rate->setText(progress.bytesPerSecond < 1 ? u"—"_s : updateMetricBytes(progress.bytesPerSecond) + u"/s"_s);
    // Without a speed or a known total there is no estimate. The test also guards the division
    // below against zero.
    if (progress.bytesPerSecond <= 0 || progress.total <= 0) {
        m_remaining->setText(u"—"_s);
    } else {
        // With 50,000,000 bytes in total, 20,000,000 received and 400,000 per second, 75 seconds
        // are left, shown as "1m 15s". The maximum with 0 keeps the time from going negative when
        // more was received than announced.
        const qint64 left = std::max<qint64>(0, progress.total - progress.received) / progress.bytesPerSecond;
        m_remaining->setText(updateEtaText(left));
    }
    m_running->setVisible(!failed && !finishing);
    m_failed->setVisible(failed);
    m_finished->setVisible(!failed && finishing);
}

// ---- UpdateDialog

UpdateDialog::UpdateDialog(std::shared_ptr<UpdateManager> manager, UpdateInfo info, QWidget *parent)
    : QWidget(parent)
    , m_manager(std::move(manager))
    , m_info(std::move(info))
    , m_stack(new QStackedLayout(this))
    , m_offer(new UpdateOfferBody(m_info))
    , m_progress(new UpdateProgressScreen(m_info))
{
    // The info parameter has been moved from by now, so the pages were built from m_info. That
    // relies on m_info being declared before them in the class, since members are initialised in
    // declaration order.
    setObjectName(u"update-dialog"_s);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_stack->addWidget(m_offer);
    m_stack->addWidget(m_progress);
    // A dialog opened while this very update is being installed starts on the progress page and
    // stays there.
    m_started = m_manager->isInstalling() && m_manager->isRunning(m_info);
    // Taken before the first refresh(), which compares against it to notice the end of an
    // installation.
    m_wasInstalling = m_manager->isInstalling();

    connect(m_offer, &UpdateOfferBody::postponeClicked, this, &UpdateDialog::cancel);
    connect(m_offer, &UpdateOfferBody::updateClicked, this, [this] { startUpdate(); });
    connect(m_offer, &UpdateOfferBody::releasePageClicked, this, &UpdateDialog::openReleasePage);
    connect(m_progress, &UpdateProgressScreen::cancelClicked, this, &UpdateDialog::cancel);
    // Only closes the dialog. The manager is not told to cancel, unlike with the cancel button
    // above.
    connect(m_progress, &UpdateProgressScreen::backgroundClicked, this, &UpdateDialog::closeRequested);
    connect(m_progress, &UpdateProgressScreen::retryClicked, this, [this] { startUpdate(); });
    // The dialog shares ownership of the manager, so the sender lives at least as long as this
    // connection is needed.
    connect(m_manager.get(), &Notifier::changed, this, &UpdateDialog::refresh);
    refresh();
}

bool UpdateDialog::showsProgress() const
{
    return m_stack->currentWidget() == m_progress;
}

// Chooses the page from the manager's state. The progress page is used once the user has started
// the update here, while it is running, or after it failed, so a dialog opened after a failed
// background download shows the error at once. Otherwise the offer page appears, worded by whether
// the package is already prepared.
void UpdateDialog::refresh()
{
    const std::optional<UpdateProgress> progress = m_manager->progressFor(m_info);
    const bool failed = progress && progress->phase == UpdatePhase::failed;
    if (m_started || m_manager->isRunning(m_info) || failed) {
        // Right after a click the manager may have no progress for this update yet, and a default
        // one stands in for it.
        m_progress->setProgress(progress.value_or(UpdateProgress {}));
        m_stack->setCurrentWidget(m_progress);
    } else {
        m_offer->setPrepared(m_manager->isPrepared(m_info));
        m_stack->setCurrentWidget(m_offer);
    }
    const bool installing = m_manager->isInstalling();
    // Closes only on the change from installing to not installing with the phase done. After a
    // failure the dialog stays open so that the user can read the error and retry.
    if (m_wasInstalling && !installing && progress && progress->phase == UpdatePhase::done) {
        // The package went to the system and the app keeps running: close after this frame.
        QTimer::singleShot(0, this, &UpdateDialog::closeRequested);
    }
    // Stored last, because the test above needs the value from the previous refresh.
    m_wasInstalling = installing;
}

QCoro::Task<> UpdateDialog::startUpdate()
{
    // Set before the refresh so that the click switches to the progress page at once, without
    // waiting for the manager's first report. A retry takes the same path.
    m_started = true;
    refresh();
    // A local share keeps the manager alive through the wait even if the dialog is destroyed
    // meanwhile. No member is used after the await for the same reason.
    const std::shared_ptr<UpdateManager> manager = m_manager;
    try {
        auto installing = manager->install(m_info);
        co_await std::move(installing);
    } catch (...) {
        // The progress view shows the failure.
    }
}

// Serves the postpone button, the cancel button and the close button of the failed state. Only a
// running or failed update is cancelled in the manager; postponing an offer leaves the manager
// untouched. The dialog asks to be closed in each case.
void UpdateDialog::cancel()
{
    const std::optional<UpdateProgress> progress = m_manager->progressFor(m_info);
    if (m_manager->isRunning(m_info) || (progress && progress->phase == UpdatePhase::failed)) {
        m_manager->cancelDownload();
    }
    Q_EMIT closeRequested();
}

void UpdateDialog::openReleasePage()
{
    // Goes through the stored launcher on each click, so a replacement takes effect even for a
    // dialog that is already open.
    releasePageLauncher()(QUrl(u"https://"_s + makersWebsiteHost() + u"/#download"_s));
}

// ---- FailedUpdateNotice

FailedUpdateNotice::FailedUpdateNotice(const QString &log, QWidget *parent)
    : QWidget(parent)
    , m_log(log)
    , m_title(label(QString(), TextRole::headlineMedium, u"update-failed-title"_s))
    , m_message(label(QString(), TextRole::bodyLarge, u"update-failed-message"_s))
    , m_close(button(QString(), u"update-failed-close"_s, false))
{
    // The texts are left empty until retranslate() at the end, which keeps their wording in one
    // place for the first display and for later language changes.
    setObjectName(u"update-failed-notice"_s);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 24);
    column->setSpacing(14);
    column->addWidget(glyph(u"circle-x"_s, AppPalette::error, 44), 0, Qt::AlignHCenter);
    m_title->setAlignment(Qt::AlignCenter);
    column->addWidget(m_title);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    setTextColor(m_message, AppPalette::textSecondary);
    column->addWidget(m_message);
    if (!m_log.isEmpty()) {
        // The path as it is, to be copied (no link: the folder belongs to the installer's run).
        auto *path = label(m_log, TextRole::hint, u"update-failed-log"_s);
        path->setAlignment(Qt::AlignCenter);
        path->setWordWrap(true);
        path->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(path);
    }
    column->addSpacing(4);
    connect(m_close, &QPushButton::clicked, this, &FailedUpdateNotice::closeRequested);
    column->addWidget(m_close);
    retranslate();
}

void FailedUpdateNotice::changeEvent(QEvent *event)
{
    // The texts are picked in code, so they do not follow a language change by themselves and must
    // be set again.
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void FailedUpdateNotice::retranslate()
{
    m_title->setText(vesk::tr(this, u"The update was not installed"_s, u"更新未安装"_s));
    // The longer message ends by pointing at the log, whose path stands in the label below it. The
    // condition must therefore match the one in the constructor that creates this label.
    m_message->setText(m_log.isEmpty()
            ? vesk::tr(this,
                u"The installer could not install the update, so Vesk was started again as it was before."_s,
                u"安装程序未能安装更新，已重新启动更新前的 Vesk。"_s)
            : vesk::tr(this,
                u"The installer could not install the update, so Vesk was started again as it was before. "
                u"What the installer did is in its log:"_s,
                u"安装程序未能安装更新，已重新启动更新前的 Vesk。安装程序的经过记录在日志中："_s));
    m_close->setText(vesk::tr(this, u"Close"_s, u"关闭"_s));
}

QCoro::Task<> showFailedUpdateNotice(QWidget *context, std::shared_ptr<UpdateManager> manager, QString log)
{
    // Only one dialog may be open at a time. Nothing is awaited between this test and the
    // setDialogOpen() below, so two callers on the GUI thread cannot both get past it.
    if (!manager || manager->dialogOpen()) {
        co_return;
    }
    manager->setDialogOpen(true);
    try {
        if (context) {
            auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
            auto *card = new DialogCard;
            auto *cardColumn = new QVBoxLayout(card);
            cardColumn->setContentsMargins(0, 0, 0, 0);
            scope->setContent(card);
            auto *notice = new FailedUpdateNotice(log, card);
            cardColumn->addWidget(notice);
            QPointer<OverlayLayer> layer = new UpdateDialogLayer(context, false);
            layer->centerContent(scope, QSize(480, 520), 24);
            QObject::connect(notice, &FailedUpdateNotice::closeRequested, layer, &OverlayLayer::dismiss);
            auto watcher = std::make_unique<LayerGone>();
            // The destroyed signal comes however the layer goes away. The connection is queued so
            // that the coroutine resumes from the event loop, after the layer's destructor has
            // finished, and not in the middle of it.
            QObject::connect(layer, &QObject::destroyed, watcher.get(), &LayerGone::gone, Qt::QueuedConnection);
            co_await qCoro(watcher.get(), &LayerGone::gone);
        }
    } catch (...) {
        // The exception ends here as a log entry, so the line that clears the open mark still runs
        // and the caller is not disturbed.
        ConnectionLog::instance().record(u"WARNING"_s, u"update"_s,
            u"The notice of the failed update could not be shown: "_s + errorText(std::current_exception()));
    }
    // If the mark stayed set, both show functions would return at once from then on, and automatic
    // checks would offer nothing.
    manager->setDialogOpen(false);
}

// ---- showUpdateDialog

QCoro::Task<> showUpdateDialog(QWidget *context, std::shared_ptr<UpdateManager> manager, UpdateInfo info)
{
    if (!manager || manager->dialogOpen()) {
        co_return;
    }
    // An update the manager is already working on takes precedence over the one passed in: if 1.2
    // is active and 1.3 is passed, the dialog shows 1.2.
    const UpdateInfo shown = manager->activeInfo().value_or(info);
    manager->setDialogOpen(true);
    // Records the update that is actually shown, which may differ from the argument.
    // AutomaticUpdateCheck looks at these identities to avoid offering the same one again.
    manager->markOffered(shown.identity());
    try {
        if (context) {
            auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
            auto *card = new DialogCard;
            auto *cardColumn = new QVBoxLayout(card);
            cardColumn->setContentsMargins(0, 0, 0, 0);
            scope->setContent(card);
            auto *dialog = new UpdateDialog(manager, shown, card);
            cardColumn->addWidget(dialog);
            // The force flag comes from the shown update as well, so the Escape key and the
            // postpone button agree.
            QPointer<OverlayLayer> layer = new UpdateDialogLayer(context, shown.forceUpdate);
            layer->centerContent(scope, QSize(480, 760), 24);
            QObject::connect(dialog, &UpdateDialog::closeRequested, layer, &OverlayLayer::dismiss);
            auto watcher = std::make_unique<LayerGone>();
            QObject::connect(layer, &QObject::destroyed, watcher.get(), &LayerGone::gone, Qt::QueuedConnection);
            // Suspends until the dialog is gone, so a caller that awaits this function continues
            // only after the user has closed it.
            co_await qCoro(watcher.get(), &LayerGone::gone);
        }
    } catch (...) {
        ConnectionLog::instance().record(u"WARNING"_s, u"update"_s,
            u"The update dialog could not be shown: "_s + errorText(std::current_exception()));
    }
    manager->setDialogOpen(false);
}

} // namespace vesk

#include "update_dialog.moc"
