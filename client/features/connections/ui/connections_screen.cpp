/*
 * Builds the connections page and keeps it in step with the shared notifiers. User actions write
 * to the pause and filter notifiers or call the service; the resulting changed() signals then run
 * the show functions, which repaint labels, chips, table and page area. The constructor reads the
 * providers first, then builds the widgets, connects them and fills in the texts. If the list's
 * providers cannot be read, the page stays usable but shows the error view. Closing connections
 * runs in coroutines that may outlast the page, so they reach it through a guarded pointer.
 */
#include "client/features/connections/ui/connections_screen.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/features/connections/ui/connections_csv.h"
#include "client/features/connections/ui/connections_table.h"
#include "client/features/connections/ui/process_icon.h"
#include "client/features/connections/ui/route_chip.h"
#include "client/ui/components/busy_indicator.h"
#include "client/ui/components/confirm_dialog.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/toolbar/desktop_toolbar.h"
#include "client/ui/toolbar/toolbar_button.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vesk {

namespace {

// QRgb values are laid out as alpha, red, green, blue, so the leading FF makes these fully opaque.
constexpr QRgb kRefreshingDot = 0xFF22C55E;
constexpr QRgb kPausedDot = 0xFF78839A;
constexpr QRgb kErrorRed = 0xFFEF4444;

// Shown until the first snapshot arrives: a turning arc in the middle of the page area.
QWidget *loadingState()
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("connections-loading"));
    auto *centre = new QVBoxLayout(view);
    centre->addWidget(new BusyIndicator(34, 3, AppPalette::color(AppPalette::accentLight)), 0, Qt::AlignCenter);
    return view;
}

// One route chip: its object name, its label in both languages and the filter it sets.
struct ChipSpec {
    const char *key;
    TextPair name;
    ConnectionFilter route;
};

// The order is shared by index with m_chips and with the values in showCounts(), so a change here
// has to be made there too.
const std::array<ChipSpec, 4> &chipSpecs()
{
    static const std::array<ChipSpec, 4> specs { {
        { "connections-chip-all", { QStringLiteral("All"), QStringLiteral("全部") }, ConnectionFilter::all },
        { "connections-chip-proxy", { QStringLiteral("Proxy"), QStringLiteral("代理") }, ConnectionFilter::proxy },
        { "connections-chip-direct", { QStringLiteral("Direct"), QStringLiteral("直连") }, ConnectionFilter::direct },
        { "connections-chip-reject", { QStringLiteral("Blocked"), QStringLiteral("屏蔽") }, ConnectionFilter::reject },
    } };
    return specs;
}

// The 6-pixel status dot: green while refreshing, grey while paused.
class StatusDot : public QWidget {
public:
    explicit StatusDot(QWidget *parent = nullptr)
        : QWidget(parent)
    {
        setFixedSize(6, 6);
    }
    void setPaused(bool paused)
    {
        m_paused = paused;
        // Schedules the repaint; without it the dot would keep its old colour until something else
        // redraws it.
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(m_paused ? kPausedDot : kRefreshingDot));
        painter.drawEllipse(rect());
    }

private:
    bool m_paused = false;
};

// The status bar under a thin top border.
class BottomStatus : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(0, 0, width(), 1), AppPalette::color(AppPalette::hairline));
    }
};

// `key` becomes the object name and is not a text to translate. The label starts empty;
// retranslate() or a show function gives it its words.
QLabel *makeLabel(const QString &key, TextRole role, QRgb color)
{
    auto *label = new QLabel;
    label->setObjectName(key);
    const TextStyle style = AppTheme::dark().textStyle(role);
    label->setFont(style.font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(color));
    label->setPalette(palette);
    return label;
}

} // namespace

QCoro::Task<bool> showCloseAllConnectionsConfirmation(QWidget *context, int count)
{
    ConfirmDialogTexts texts;
    texts.title = vesk::tr(context, QStringLiteral("Close all connections"), QStringLiteral("关闭所有连接"));
    // The number stands between two translated halves, as in "Close all current 12 connections?
    // ...", so each translation has to read correctly around it.
    texts.message = vesk::tr(context, QStringLiteral("Close all current"), QStringLiteral("确定要关闭当前所有"))
        + QLatin1Char(' ') + QString::number(count) + QLatin1Char(' ')
        + vesk::tr(context, QStringLiteral("connections? Active apps may need to reconnect."),
            QStringLiteral("个连接？正在使用的应用可能需要重新连接。"));
    texts.cancelLabel = vesk::tr(context, QStringLiteral("Cancel"), QStringLiteral("取消"));
    texts.confirmLabel = vesk::tr(context, QStringLiteral("Close all"), QStringLiteral("关闭所有"));
    texts.danger = true;
    co_return co_await showConfirmDialog(context, texts);
}

// The toolbar and the table start as null and are created in the body, because they depend on
// parts made earlier. retranslate() uses both, so it must not run before they exist.
ConnectionsScreen::ConnectionsScreen(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_paused(container.read(connectionsPausedProvider))
    , m_filter(container.read(connectionsFilterProvider))
    , m_toolbar(nullptr)
    , m_summary(makeLabel(QStringLiteral("connections-summary"), TextRole::bodyMedium, AppPalette::textSecondary))
    , m_pause(new ToolbarButton(QString(), [this] { m_paused->setValue(!m_paused->value()); }))
    , m_closeAll(new ToolbarButton(
          QString(), [this] { confirmCloseAll(m_counts ? m_counts->value().total : 0); }, AppGlyph::none, true))
    , m_export(new ToolbarButton(QString(), [this] { exportCsv(); }))
    , m_search(new QLineEdit)
    , m_pageArea(new QStackedWidget)
    , m_loading(loadingState())
    , m_scroll(new QScrollArea)
    , m_error(new QWidget)
    , m_errorTitle(makeLabel(QStringLiteral("connections-error-title"), TextRole::bodyLarge, AppPalette::textPrimary))
    , m_errorHint(makeLabel(QStringLiteral("connections-error-hint"), TextRole::bodyMedium, AppPalette::textSecondary))
    , m_errorText(new OverflowTooltipText)
    , m_table(nullptr)
    , m_dot(new StatusDot)
    , m_statusText(
          makeLabel(QStringLiteral("connections-status-text"), TextRole::bodyMedium, AppPalette::textSecondary))
    , m_downloadRate(makeLabel(QStringLiteral("connections-download-rate"), TextRole::bodyMedium, AppPalette::success))
    , m_uploadRate(
          makeLabel(QStringLiteral("connections-upload-rate"), TextRole::bodyMedium, AppPalette::textSecondary))
{
    setObjectName(QStringLiteral("page-connections"));
    // Promises Qt that the page paints every pixel itself, which paintEvent() does by filling the
    // whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    try {
        m_service = container.read(connectionsServiceProvider);
        m_polling = container.read(connectionsPollingProvider);
        m_filtered = container.read(filteredConnectionsProvider);
        m_counts = container.read(connectionCountsProvider);
    } catch (...) {
        // The list itself cannot be had (a failed fetch is no failure: it gives an empty list).
        m_failure = errorText(std::current_exception());
        // All four are dropped together, so a set m_polling also means that the filtered list and
        // the counts are there. The code below relies on this when it tests m_polling alone.
        m_service.reset();
        m_polling.reset();
        m_filtered.reset();
        m_counts.reset();
    }
    // Read apart from the list, so that missing live rates do not turn the whole page into the
    // error view.
    try {
        m_traffic = container.read(mihomoTrafficProvider);
    } catch (...) {
        // Without the core bridge there are no live rates; the page shows zero.
        ConnectionLog::instance().record(QStringLiteral("ERROR"), QStringLiteral("connection"),
            QStringLiteral("Connections page without live traffic: ") + errorText(std::current_exception()));
    }
    std::shared_ptr<const ProcessIconSource> icons = container.read(processIconSourceProvider);

    m_pause->setObjectName(QStringLiteral("connections-pause"));
    m_closeAll->setObjectName(QStringLiteral("connections-close-all"));
    m_closeAll->setIconName(QStringLiteral("x-circle"));
    m_export->setObjectName(QStringLiteral("connections-export-csv"));
    m_export->setIconName(QStringLiteral("file-down"));
    m_toolbar = new DesktopToolbar(QString(), nullptr, { m_summary, m_pause, m_closeAll, m_export });

    // Filter row: the search box, then the four route chips.
    m_search->setObjectName(QStringLiteral("connections-search"));
    m_search->addAction(
        AppIcons::icon(QStringLiteral("search"), AppPalette::color(AppPalette::textMuted)), QLineEdit::LeadingPosition);
    m_search->setClearButtonEnabled(false);
    // The stored query still narrows the list when the page is built again, so the box shows it.
    m_search->setText(m_filter->value().query);
    // Connected after the stored query was set, so filling the box does not write the filter back.
    // The route stays as it is, since just the text is passed on.
    connect(m_search, &QLineEdit::textChanged, this,
        [this](const QString &text) { m_filter->setValue(m_filter->value().copyWith(text, std::nullopt)); });
    auto *filterRow = new QHBoxLayout;
    filterRow->setContentsMargins(16, 12, 16, 4);
    filterRow->setSpacing(8);
    filterRow->addWidget(m_search, 1);
    for (std::size_t i = 0; i < m_chips.size(); ++i) {
        auto *chip = new RouteChip;
        chip->setObjectName(QString::fromLatin1(chipSpecs()[i].key));
        // Copied for the lambda, which runs long after this loop has ended.
        const ConnectionFilter route = chipSpecs()[i].route;
        connect(chip, &QAbstractButton::clicked, this,
            [this, route] { m_filter->setValue(m_filter->value().copyWith(std::nullopt, route)); });
        m_chips[i] = chip;
        filterRow->addWidget(chip);
    }

    // Page area: the table in a scroll view that also scrolls sideways below the table's least width.
    m_table = new ConnectionsTable(icons, [this](const Connection &connection) { closeOne(connection); });
    auto *area = new QWidget;
    area->setObjectName(QStringLiteral("connections-area"));
    auto *areaColumn = new QVBoxLayout(area);
    areaColumn->setContentsMargins(16, 16, 16, 16);
    areaColumn->addWidget(m_table);
    // Takes up the spare height, so a short table stays at the top.
    areaColumn->addStretch(1);
    m_scroll->setObjectName(QStringLiteral("connections-scroll"));
    m_scroll->setWidget(area);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);
    // setWidget() switches this on for the widget it is given, so it has to be turned off after
    // that call for the page's canvas to show through.
    area->setAutoFillBackground(false);

    // The error view: only when the list itself fails.
    m_error->setObjectName(QStringLiteral("connections-error"));
    auto *errorIcon = new QLabel;
    errorIcon->setObjectName(QStringLiteral("connections-error-icon"));
    errorIcon->setPixmap(
        AppIcons::pixmap(QStringLiteral("alert-circle"), QColor::fromRgba(kErrorRed), 36, devicePixelRatioF()));
    errorIcon->setAlignment(Qt::AlignCenter);
    m_errorTitle->setAlignment(Qt::AlignCenter);
    m_errorTitle->setWordWrap(true);
    m_errorHint->setAlignment(Qt::AlignCenter);
    m_errorHint->setWordWrap(true);
    m_errorText->setObjectName(QStringLiteral("connections-error-text"));
    m_errorText->setFont(AppTheme::dark().textStyle(TextRole::smallLabel).font);
    m_errorText->setColor(AppPalette::color(AppPalette::textMuted));
    m_errorText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_errorText->setMaxLines(2);
    m_errorText->setText(m_failure.value_or(QString()));
    auto *errorColumn = new QVBoxLayout(m_error);
    errorColumn->setContentsMargins(32, 16, 32, 16);
    errorColumn->setSpacing(8);
    errorColumn->addStretch(1);
    errorColumn->addWidget(errorIcon);
    errorColumn->addWidget(m_errorTitle);
    errorColumn->addWidget(m_errorHint);
    errorColumn->addWidget(m_errorText);
    errorColumn->addStretch(1);

    m_pageArea->setObjectName(QStringLiteral("connections-page-area"));
    // The first page added is the current one until showPageArea() chooses.
    m_pageArea->addWidget(m_loading);
    m_pageArea->addWidget(m_scroll);
    m_pageArea->addWidget(m_error);

    // Status bar.
    auto *status = new BottomStatus;
    status->setObjectName(QStringLiteral("connections-status"));
    auto *statusRow = new QHBoxLayout(status);
    // The top margin has one more pixel for the border that BottomStatus paints there, which
    // leaves 8 clear pixels above and below.
    statusRow->setContentsMargins(16, 9, 16, 8);
    statusRow->setSpacing(8);
    statusRow->addWidget(m_dot, 0, Qt::AlignVCenter);
    statusRow->addWidget(m_statusText);
    statusRow->addStretch(1);
    statusRow->addWidget(m_downloadRate);
    // Comes on top of the row's own spacing: 12 - 8 = 4 extra pixels make a gap of 12 between the
    // two rates.
    statusRow->addSpacing(12 - statusRow->spacing());
    statusRow->addWidget(m_uploadRate);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_toolbar);
    column->addLayout(filterRow);
    column->addWidget(m_pageArea, 1);
    column->addWidget(status);

    if (m_polling) {
        // The counts were connected to the polling when their provider was read, before this slot.
        // Qt calls slots in the order of connection, so showSummary() already sees the counts of
        // the new snapshot.
        connect(m_polling.get(), &Notifier::changed, this, [this] {
            showSummary();
            showPageArea();
        });
        connect(m_filtered.get(), &Notifier::changed, this, [this] { m_table->setConnections(m_filtered->value()); });
        connect(m_counts.get(), &Notifier::changed, this, [this] { showCounts(); });
        // The signal tells just of later changes, so the list already there has to be set by hand.
        m_table->setConnections(m_filtered->value());
    }
    connect(m_paused.get(), &Notifier::changed, this, [this] { showPaused(); });
    connect(m_filter.get(), &Notifier::changed, this, [this] { showFilter(); });
    if (m_traffic) {
        // The traffic updates also serve as the beat that advances the ages in the table. This
        // does not look at the pause flag, so ages move on while the list stands still.
        connect(m_traffic.get(), &Notifier::changed, this, [this] {
            showRates();
            m_table->refreshAges();
        });
    }
    // These give the first texts, chip selection and page; the connections above act on later
    // changes alone.
    retranslate();
    showFilter();
    showPageArea();
}

ConnectionsScreen::~ConnectionsScreen() = default;

void ConnectionsScreen::changeEvent(QEvent *event)
{
    // Texts are looked up through this widget, so a new parent is treated like a change of
    // language.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void ConnectionsScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

void ConnectionsScreen::retranslate()
{
    m_toolbar->setTitle(trKey(this, QStringLiteral("nav.connections")));
    m_table->retranslate();
    m_closeAll->setLabel(vesk::tr(this, QStringLiteral("Close all"), QStringLiteral("关闭所有")));
    m_export->setLabel(vesk::tr(this, QStringLiteral("Export CSV"), QStringLiteral("导出 CSV")));
    m_search->setPlaceholderText(vesk::tr(this, QStringLiteral("Search domain, IP, process, or PID..."),
        QStringLiteral("搜索域名 / IP / 进程 / PID...")));
    m_errorTitle->setText(vesk::tr(
        this, QStringLiteral("The Mihomo controller is not responding"), QStringLiteral("mihomo 控制器无响应")));
    m_errorHint->setText(vesk::tr(this, QStringLiteral("Check that Mihomo is running and the API port is correct"),
        QStringLiteral("请检查 mihomo 是否已运行 / API 端口是否正确")));
    // These texts mix translated words with current values, so they are rebuilt from the notifiers
    // and not just relabelled.
    showSummary();
    showCounts();
    showPaused();
    showRates();
}

QWidget *ConnectionsScreen::pageAreaView() const
{
    return m_pageArea->currentWidget();
}

void ConnectionsScreen::showPageArea()
{
    // The failure has to be tested first: when it is set, m_polling is null and the next branch
    // would dereference it.
    if (m_failure) {
        m_pageArea->setCurrentWidget(m_error);
    } else if (!m_polling->hasSnapshot()) {
        m_pageArea->setCurrentWidget(m_loading);
    } else {
        m_pageArea->setCurrentWidget(m_scroll);
    }
}

void ConnectionsScreen::showSummary()
{
    const qint64 downloadTotal = m_polling ? m_polling->snapshot().downloadTotal : 0;
    m_summary->setText(vesk::tr(this, QStringLiteral("Active"), QStringLiteral("活跃")) + QStringLiteral(": ")
        + QString::number(m_counts ? m_counts->value().total : 0) + QStringLiteral(" · ")
        + vesk::tr(this, QStringLiteral("Total traffic"), QStringLiteral("总流量")) + QStringLiteral(": ")
        + leftToRightRun(this, TrafficStats::formatBytes(downloadTotal)));
}

// The counts come from the whole snapshot, so the search text and the chosen chip do not change
// them. Connections without an outbound are in the total alone, so the other three need not add up
// to it.
void ConnectionsScreen::showCounts()
{
    const ConnectionCounts counts = m_counts ? m_counts->value() : ConnectionCounts {};
    const std::array<int, 4> values { counts.total, counts.proxied, counts.direct, counts.rejected };
    for (std::size_t i = 0; i < m_chips.size(); ++i) {
        m_chips[i]->setText(
            vesk::tr(this, chipSpecs()[i].name) + QStringLiteral(" (") + QString::number(values[i]) + QLatin1Char(')'));
        // A label going from "Direct (9)" to "Direct (10)" needs more room, so the layout is asked
        // to measure the chip again.
        m_chips[i]->updateGeometry();
    }
    showSummary();
}

void ConnectionsScreen::showFilter()
{
    const ConnectionsFilter filter = m_filter->value();
    for (std::size_t i = 0; i < m_chips.size(); ++i) {
        m_chips[i]->setSelected(chipSpecs()[i].route == filter.routeFilter);
    }
    // Typing changes the filter, which leads back here. The comparison leaves the box alone then,
    // so the cursor does not jump and no second round starts.
    if (m_search->text() != filter.query) {
        m_search->setText(filter.query);
    }
}

void ConnectionsScreen::showPaused()
{
    const bool paused = m_paused->value();
    // The button names what a click will do, while the status text further down names the present
    // state.
    m_pause->setLabel(paused ? vesk::tr(this, QStringLiteral("Resume"), QStringLiteral("继续"))
                             : vesk::tr(this, QStringLiteral("Pause"), QStringLiteral("暂停刷新")));
    m_pause->setIconName(paused ? QStringLiteral("play") : QStringLiteral("pause"));
    // The member has a more general type because StatusDot is local to this source file. The cast
    // holds as long as the constructor puts a StatusDot there.
    static_cast<StatusDot *>(m_dot)->setPaused(paused);
    m_statusText->setText(paused
            ? vesk::tr(this, QStringLiteral("Paused"), QStringLiteral("已暂停"))
            : vesk::tr(this, QStringLiteral("Refreshes every second"), QStringLiteral("自动刷新 · 每 1 秒")));
}

// Without a traffic notifier both rates read as zero.
void ConnectionsScreen::showRates()
{
    const TrafficStats stats = m_traffic ? m_traffic->value() : TrafficStats::zero();
    m_downloadRate->setText(vesk::tr(this, QStringLiteral("Download"), QStringLiteral("下行")) + QStringLiteral(": ")
        + leftToRightRun(this, TrafficStats::formatRate(stats.down)));
    m_uploadRate->setText(vesk::tr(this, QStringLiteral("Upload"), QStringLiteral("上行")) + QStringLiteral(": ")
        + leftToRightRun(this, TrafficStats::formatRate(stats.up)));
}

// Takes the connection by value, because the coroutine still needs it after the table may have
// replaced its rows.
QCoro::Task<> ConnectionsScreen::closeOne(Connection connection)
{
    // The page can be destroyed during the request, so from the await on it is reached through
    // `self`. The service is held by its own pointer and stays valid either way.
    const QPointer<ConnectionsScreen> self(this);
    const std::shared_ptr<ConnectionsService> service = m_service;
    if (!service) {
        co_return;
    }
    try {
        co_await service->close(connection.id);
    } catch (...) {
        const QString message = errorText(std::current_exception());
        // With the page gone there is nowhere to show the message, and the failure is dropped.
        if (self) {
            showSnackBar(self,
                vesk::tr(self, QStringLiteral("Failed to close"), QStringLiteral("关闭失败")) + QStringLiteral(": ")
                    + message);
        }
    }
    // The next poll shows the change.
}

// `total` is the count at the moment of the click. It serves for the empty check and the question;
// the request itself carries no list, so connections opened while the dialog is up are not
// excluded.
QCoro::Task<> ConnectionsScreen::confirmCloseAll(int total)
{
    if (total == 0) {
        co_return;
    }
    const QPointer<ConnectionsScreen> self(this);
    const bool confirmed = co_await showCloseAllConnectionsConfirmation(this, total);
    // Leaving the page while the question is open counts as a refusal, even if it is then
    // confirmed.
    if (!confirmed || !self || !self->isVisible()) {
        co_return;
    }
    // Taken after the dialog and before the next await, so both outlive the page if it closes
    // during the request.
    const std::shared_ptr<ConnectionsService> service = m_service;
    const std::shared_ptr<ConnectionsPolling> polling = m_polling;
    if (!service || !polling) {
        co_return;
    }
    try {
        // If this throws, the restart is skipped and the present list stays on show.
        co_await service->closeAll();
        polling->restart(); // starts afresh: the empty list, then the result of an immediate poll
    } catch (...) {
        const QString message = errorText(std::current_exception());
        if (self) {
            showSnackBar(self,
                vesk::tr(self, QStringLiteral("Failed to close"), QStringLiteral("关闭失败")) + QStringLiteral(": ")
                    + message);
        }
    }
}

// Exports the whole latest snapshot, whatever the search box and the chips are set to.
void ConnectionsScreen::exportCsv()
{
    // Static so that the reference below has a lasting object to bind to when there is no polling;
    // neither case copies a snapshot.
    static const ConnectionsSnapshot none;
    const ConnectionsSnapshot &snapshot = m_polling ? m_polling->snapshot() : none;
    if (snapshot.connections.empty()) {
        showSnackBar(
            this, vesk::tr(this, QStringLiteral("No connections to export"), QStringLiteral("暂无连接可导出")));
        // Returning before the clipboard is touched keeps what the user had there.
        return;
    }
    // The time is read once for the whole export, so all durations are measured to the same
    // moment.
    QApplication::clipboard()->setText(connectionsCsv(snapshot, QDateTime::currentDateTime()));
    showSnackBar(this,
        vesk::tr(this, QStringLiteral("Copied"), QStringLiteral("已复制")) + QLatin1Char(' ')
            + QString::number(snapshot.connections.size()) + QLatin1Char(' ')
            + vesk::tr(this, QStringLiteral("connections to the clipboard"), QStringLiteral("条到剪贴板")));
}

} // namespace vesk
