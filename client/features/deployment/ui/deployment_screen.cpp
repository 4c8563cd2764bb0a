/*
 * Draws the deployment page and runs the operations started from it. The service holds the data:
 * each change signal makes rebuild() throw away the cards and draw them again, so what must
 * outlast a redraw sits in m_expanded and m_adding. Buttons start coroutines, which may ask a
 * question in a dialog and then hand a service call to run(), where host keys are confirmed and
 * failures become messages. The page can be destroyed while a coroutine waits, so they hold a
 * QPointer to it and test that before they touch members again.
 */
#include "client/features/deployment/ui/deployment_screen.h"

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/deployment/services/deployment_provider.h"
#include "client/features/deployment/ssh/deployment_connection.h"
#include "client/features/deployment/ui/deployment_dialogs.h"
#include "client/features/deployment/ui/deployment_ui_support.h"
#include "client/features/deployment/ui/link_dialog.h"
#include "client/features/deployment/ui/server_dialog.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/sharing/ui/sharing_node_control.h"
#include "client/ui/components/confirm_dialog.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace vesk::deployment {

namespace {

// A status that matches none of these strings, including an empty one, reads as not deployed.
// statusColor() tests the same strings, so a new status needs a branch in both functions.
QString statusLabel(const QWidget *context, const QString &status)
{
    if (status == QStringLiteral("ready")) {
        return vesk::tr(context, QStringLiteral("Ready"), QStringLiteral("已部署"));
    }
    if (status == QStringLiteral("unverified")) {
        return vesk::tr(context, QStringLiteral("Unverified"), QStringLiteral("待确认"));
    }
    if (status == QStringLiteral("deploying")) {
        return vesk::tr(context, QStringLiteral("Deploying"), QStringLiteral("部署中"));
    }
    if (status == QStringLiteral("failed")) {
        return vesk::tr(context, QStringLiteral("Failed"), QStringLiteral("部署失败"));
    }
    return vesk::tr(context, QStringLiteral("Not deployed"), QStringLiteral("未部署"));
}

// Unverified and deploying share the warning colour, as neither is a settled result. Unknown
// values turn grey, in line with the "Not deployed" label.
QColor statusColor(const QString &status)
{
    if (status == QStringLiteral("ready")) {
        return AppPalette::color(AppPalette::success);
    }
    if (status == QStringLiteral("unverified") || status == QStringLiteral("deploying")) {
        return AppPalette::color(AppPalette::warning);
    }
    if (status == QStringLiteral("failed")) {
        return AppPalette::color(AppPalette::error);
    }
    return AppPalette::color(AppPalette::textSecondary);
}

QColor blue()
{
    return AppPalette::color(AppPalette::accent);
}

QColor red()
{
    return AppPalette::color(AppPalette::error);
}

QColor grey()
{
    return AppPalette::color(AppPalette::textSecondary);
}

// The card of one server: it hides its host column below 800 pixels of width.
class ServerCard : public QFrame {
public:
    // Set by serverCard() after the card exists and owned through the widget tree. It stays null
    // until then, which the resize handler has to allow for.
    QWidget *hostColumn = nullptr;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QFrame::resizeEvent(event);
        if (hostColumn) {
            // At 800 pixels the column shows, at 799 it is gone and the toggle button takes the
            // room. The host can still be read in the toggle's tooltip.
            hostColumn->setVisible(width() >= 800);
        }
    }
};

// The columns of the link header and the link rows: 3, 3 and 2 shares, then 192 pixels of actions.
QHBoxLayout *linkColumns(QWidget *row)
{
    // The header and the rows both get their margins and spacing here, so a change made in this
    // place keeps the columns in line.
    auto *line = new QHBoxLayout(row);
    setSideMargins(line, row, 8, 0, 0, 0);
    line->setSpacing(8);
    return line;
}

// Room for six slots of 32 pixels: the sharing toggle or the gap that replaces it, then QR, copy,
// add, rename and delete. 6 x 32 = 192, so adding or removing an action in linkRow() means
// changing this number as well.
constexpr int kActionsWidth = 192;

} // namespace

// The constructor builds the fixed parts once: title row, notes, busy bar and an empty scroll
// area. All that depends on the service's state is left to rebuild(). The service and the sharing
// view are kept as shared pointers, so coroutines can take their own copy and go on without the
// page.
DeploymentScreen::DeploymentScreen(ProviderContainer &container, Navigate navigate, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_navigate(std::move(navigate))
    , m_service(container.read(deploymentProvider))
    , m_sharing(container.read(deploymentSharingViewProvider))
{
    setObjectName(QStringLiteral("page-deployment"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    auto *title = new QLabel(vesk::tr(this, QStringLiteral("Deployment"), QStringLiteral("部署")));
    title->setObjectName(QStringLiteral("deployment-title"));
    title->setFont(AppTheme::dark().textStyle(TextRole::headlineMedium).font);
    top->addWidget(title);
    top->addWidget(new FeatureHelpButton(FeatureHelpTopic::deployment));
    top->addStretch(1);
    auto *add = new QPushButton(vesk::tr(this, QStringLiteral("Add server"), QStringLiteral("添加服务器")));
    add->setObjectName(QStringLiteral("deployment-add-server"));
    add->setIcon(AppIcons::icon(QStringLiteral("plus"), Qt::white, AppPalette::color(AppPalette::textMuted)));
    // The coroutine starts when it is called, and QCoro::connect() takes over the task so that
    // nobody has to await it. The callback is empty because nothing follows. No server is passed,
    // which means a new one is added.
    connect(add, &QPushButton::clicked, this, [this] { QCoro::connect(editServer(std::nullopt), this, [] {}); });
    m_addButton = add;
    top->addWidget(add);
    auto *nodes = new QPushButton(vesk::tr(this, QStringLiteral("Nodes"), QStringLiteral("节点列表")));
    nodes->setObjectName(QStringLiteral("deployment-open-nodes"));
    nodes->setProperty("variant", QStringLiteral("outlined"));
    connect(nodes, &QPushButton::clicked, this, [this] {
        // The page can be built without a navigation callback, and then the button does nothing.
        if (m_navigate) {
            m_navigate(QStringLiteral("/nodes"));
        }
    });
    top->addWidget(nodes);
    column->addLayout(top);
    column->addWidget(deploymentNote(vesk::tr(this,
        QStringLiteral("Deploy Xray on your Linux server over SSH, then generate and import links. Requires systemd "
                       "and apt / dnf / yum."),
        QStringLiteral("通过 SSH 在自己的 Linux 服务器部署 Xray，生成链接后即可导入使用。支持 systemd 和 apt / dnf / yum。"))));
    m_protocols = deploymentNote(
        QStringLiteral("VLESS Reality / TLS · VMess / TLS · Trojan · Shadowsocks · SOCKS5 · HTTP / HTTPS · Hysteria2 · WireGuard"),
        AppPalette::color(AppPalette::textMuted));
    m_protocols->setObjectName(QStringLiteral("deployment-protocols"));
    // Needed once here because changeEvent() only reacts to later changes of direction, not to the
    // direction the page starts with.
    alignProtocols();
    column->addWidget(m_protocols);
    m_busy = new QWidget;
    m_busy->setObjectName(QStringLiteral("deployment-busy"));
    auto *busyColumn = new QVBoxLayout(m_busy);
    busyColumn->setContentsMargins(0, 0, 0, 0);
    busyColumn->setSpacing(6);
    auto *bar = new QProgressBar;
    // Minimum and maximum both 0 make the bar show endless activity, since the operations report
    // no percentage to this page.
    bar->setRange(0, 0);
    bar->setMaximumHeight(4);
    bar->setTextVisible(false);
    busyColumn->addWidget(bar);
    busyColumn->addWidget(deploymentNote(vesk::tr(this,
        QStringLiteral("Working in the background. You can switch pages; keep the app running."),
        QStringLiteral("操作进行中，切换页面后会继续；请保持应用运行。"))));
    column->addWidget(m_busy);
    auto *scroll = new QScrollArea;
    // The body follows the width of the viewport, so narrowing the window narrows the cards and
    // reaches the 800-pixel rule in ServerCard instead of causing sideways scrolling.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_body = new QWidget;
    m_cards = new QVBoxLayout(m_body);
    m_cards->setContentsMargins(0, 4, 0, 0);
    m_cards->setSpacing(10);
    scroll->setWidget(m_body);
    // These two calls must come after setWidget(), which turns automatic background filling on for
    // the widget it receives. Done earlier, the setting for m_body would be undone and the body
    // would paint over the page's background.
    scroll->viewport()->setAutoFillBackground(false);
    m_body->setAutoFillBackground(false);
    column->addWidget(scroll, 1);
    connect(m_service.get(), &DeploymentService::changed, this, &DeploymentScreen::rebuild);
    // Local-network rows show the tunnel's state.
    connect(m_sharing.get(), &DeploymentSharingView::changed, this, &DeploymentScreen::rebuild);
    // Comes last because rebuild() uses m_busy, m_addButton and m_cards without testing them. It
    // also draws the state the service is already in, for which no change signal may follow.
    rebuild();
}

// The protocol names read left to right in every language, and a label aligns a text by its own direction:
// on a right-to-left page the line would start at the left, under a description that starts at the right.
void DeploymentScreen::alignProtocols()
{
    m_protocols->setAlignment(Qt::AlignAbsolute | (isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
}

void DeploymentScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The pointer test covers an event that arrives before the constructor has created the label.
    if (event->type() == QEvent::LayoutDirectionChange && m_protocols) {
        alignProtocols();
    }
}

DeploymentScreen::~DeploymentScreen() = default;

void DeploymentScreen::message(const QString &text)
{
    showSnackBar(this, text);
}

// Empties the list and fills it with one of four views, tested in this order: loading, load error,
// no servers, one card per server. It runs on each change signal and after m_expanded or m_adding
// was changed here. No pointer to a card or to anything inside it may be kept across a call.
void DeploymentScreen::rebuild()
{
    while (QLayoutItem *item = m_cards->takeAt(0)) {
        if (QWidget *old = item->widget()) {
            // Out of the tree at once, so nothing finds a card of the previous state.
            old->hide();
            old->setParent(nullptr);
            // Deleted later, not at once, because rebuild() can be called from the click handler
            // of a toggle button inside the very card being removed. Deleting the button during
            // its own signal would crash.
            old->deleteLater();
        }
        // takeAt() hands the layout item to the caller, and deleting it does not delete the widget
        // it held. Stretches have no widget, so this is all they need.
        delete item;
    }
    // Busy counts for the whole page: an operation on one server also takes away the actions that
    // need an idle service on all the others.
    const bool idle = !m_service->busyServerId().has_value();
    m_busy->setVisible(!idle);
    // Adding also waits for a successful load, because during loading or after a load error the
    // list of existing servers is not known.
    m_addButton->setEnabled(idle && !m_service->loading() && !m_service->loadError());
    if (m_service->loading()) {
        auto *loading = new QProgressBar;
        loading->setObjectName(QStringLiteral("deployment-loading"));
        loading->setRange(0, 0);
        loading->setTextVisible(false);
        loading->setFixedSize(160, 4);
        m_cards->addStretch(1);
        m_cards->addWidget(loading, 0, Qt::AlignCenter);
    } else if (m_service->loadError()) {
        auto *box = new QWidget;
        box->setObjectName(QStringLiteral("deployment-load-error"));
        auto *boxColumn = new QVBoxLayout(box);
        boxColumn->setSpacing(8);
        auto *heading = new QLabel(vesk::tr(this, QStringLiteral("Unable to load deployments"), QStringLiteral("读取部署数据失败")));
        heading->setAlignment(Qt::AlignCenter);
        boxColumn->addWidget(heading);
        auto *detail = deploymentNote(*m_service->loadError(), red());
        detail->setAlignment(Qt::AlignCenter);
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        boxColumn->addWidget(detail);
        auto *retry = new QPushButton(vesk::tr(this, QStringLiteral("Retry"), QStringLiteral("重试")));
        retry->setObjectName(QStringLiteral("deployment-retry-load"));
        connect(retry, &QPushButton::clicked, this, [this] { QCoro::connect(m_service->load(), this, [] {}); });
        boxColumn->addWidget(retry, 0, Qt::AlignCenter);
        m_cards->addStretch(1);
        m_cards->addWidget(box);
    } else if (m_service->servers().empty()) {
        auto *box = new QWidget;
        box->setObjectName(QStringLiteral("deployment-empty"));
        auto *boxColumn = new QVBoxLayout(box);
        boxColumn->setSpacing(10);
        auto *icon = new QLabel;
        icon->setPixmap(AppIcons::pixmap(QStringLiteral("server"), AppPalette::color(AppPalette::textMuted), 40, devicePixelRatioF()));
        icon->setAlignment(Qt::AlignCenter);
        boxColumn->addWidget(icon);
        auto *text = new QLabel(vesk::tr(this, QStringLiteral("Add your server to deploy your first node"),
            QStringLiteral("添加自己的服务器，开始部署节点")));
        text->setAlignment(Qt::AlignCenter);
        text->setStyleSheet(QStringLiteral("color: %1;").arg(grey().name()));
        boxColumn->addWidget(text);
        m_cards->addStretch(1);
        m_cards->addWidget(box);
    } else {
        for (const auto &server : m_service->servers()) {
            m_cards->addWidget(serverCard(server));
        }
    }
    // The loading bar, the error box and the empty box have a stretch above them too, so this
    // second one centres them vertically. The server cards have none above, so they gather at the
    // top.
    m_cards->addStretch(1);
}

// Draws one server from its current record: the header in any case, notes where they apply, and
// the sharing control and links only when expanded. Handlers capture the id and look the server up
// again when clicked, because `server` is a reference into the service's list and must not be
// kept. Only the edit action takes a copy of the whole record.
QWidget *DeploymentScreen::serverCard(const DeploymentServer &server)
{
    const bool idle = !m_service->busyServerId().has_value();
    // Compares an optional with a plain id, so it is false when nothing is running, since an empty
    // optional equals no id.
    const bool busyHere = m_service->busyServerId() == server.id;
    const bool expanded = m_expanded.contains(server.id);
    const QString id = server.id;
    auto *card = new ServerCard;
    card->setObjectName(QStringLiteral("deployment-server-") + id);
    // The selector names this one object. Without it the background and border would also apply to
    // the widgets inside the card. The name has to match the one set above.
    card->setStyleSheet(QStringLiteral("#deployment-server-%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                            .arg(id, AppPalette::color(AppPalette::fillSubtle).name(QColor::HexArgb),
                                AppPalette::color(AppPalette::hairline).name(QColor::HexArgb)));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(12, 8, 12, 10);
    column->setSpacing(8);

    // Header: the toggle area, the host column on wide cards, then the server's actions.
    auto *header = new QHBoxLayout;
    header->setSpacing(4);
    auto *toggle = new QPushButton;
    toggle->setObjectName(QStringLiteral("deployment-toggle-") + id);
    toggle->setProperty("variant", QStringLiteral("text"));
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setToolTip(server.name + QStringLiteral("\n") + server.host + QStringLiteral(" · SSH ") + QString::number(server.sshPort));
    toggle->setMinimumHeight(36);
    toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *toggleRow = new QHBoxLayout(toggle);
    toggleRow->setContentsMargins(4, 0, 4, 0);
    toggleRow->setSpacing(8);
    auto *chevron = new QLabel;
    chevron->setPixmap(AppIcons::pixmap(expanded ? QStringLiteral("chevron-down") : QStringLiteral("chevron-right"), grey(), 16,
        devicePixelRatioF()));
    toggleRow->addWidget(chevron);
    auto *name = new OverflowTooltipText(server.name);
    name->setObjectName(QStringLiteral("deployment-name-") + id);
    QFont nameFont = AppTheme::dark().textStyle(TextRole::titleSmall).font;
    nameFont.setWeight(QFont::DemiBold);
    name->setFont(nameFont);
    name->setMinimumWidth(40);
    toggleRow->addWidget(name, 0);
    auto *count = new QLabel(QStringLiteral("(%1)").arg(server.links.size()));
    count->setObjectName(QStringLiteral("deployment-count-") + id);
    count->setToolTip(trCount(this, qint64(server.links.size()), QStringLiteral("{count} link"),
        QStringLiteral("{count} links"), QStringLiteral("{count} 个链接"))
                          .replace(QStringLiteral("{count}"), QString::number(server.links.size())));
    count->setStyleSheet(QStringLiteral("color: %1;").arg(grey().name()));
    toggleRow->addWidget(count);
    auto *chip = new QLabel(statusLabel(this, server.status));
    chip->setObjectName(QStringLiteral("deployment-status-") + id);
    const QColor tint = statusColor(server.status);
    QColor chipFill = tint;
    // The chip is filled with its own text colour at 15 % opacity. The fill must be written with
    // HexArgb, as the plain name() drops the alpha: 0.15 of 255 is about 38, which gives a colour
    // that begins with #26.
    chipFill.setAlphaF(0.15f);
    chip->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 9px; padding: 2px 8px; font-size: 11px;")
                            .arg(tint.name(), chipFill.name(QColor::HexArgb)));
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    toggleRow->addWidget(chip, 0, Qt::AlignVCenter);
    toggleRow->addStretch(1);
    // These labels lie on top of the toggle button and would take the mouse from it. Made
    // transparent to mouse events, they let a click on the chevron, the count or the chip reach
    // the button.
    for (QWidget *part : { static_cast<QWidget *>(chevron), static_cast<QWidget *>(count), static_cast<QWidget *>(chip) }) {
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    name->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    connect(toggle, &QPushButton::clicked, this, [this, id] {
        // erase() returns how many entries it removed. 1 means the card was open and is now
        // closed; 0 means it was closed, so the id is inserted to open it.
        if (!m_expanded.erase(id)) {
            m_expanded.insert(id);
        }
        rebuild();
    });
    header->addWidget(toggle, 1);
    auto *host = new OverflowTooltipText(server.host + QStringLiteral(" · SSH ") + QString::number(server.sshPort));
    host->setObjectName(QStringLiteral("deployment-host-") + id);
    host->setColor(grey());
    host->setFixedWidth(200);
    // From here on the card's resize handler shows or hides this label.
    card->hostColumn = host;
    header->addWidget(host);
    // Takes a function that makes the task, not the task itself. A coroutine starts running when
    // it is called, so passing a finished task would start the operation while the card is being
    // drawn. This way each click starts a new one.
    auto later = [this](auto make) { return [this, make] { QCoro::connect(make(), this, [] {}); }; };
    // True when no link deletion is left unfinished. Deploying and generating wait for that, while
    // testing, editing and removing the server need only an idle service. An action that cannot be
    // used now gets an empty function in place of a handler.
    const bool noDeletion = server.pendingDeletionId.isEmpty();
    header->addWidget(deploymentAction(QStringLiteral("activity"), QStringLiteral("test-") + id,
        vesk::tr(this, QStringLiteral("Test SSH"), QStringLiteral("检测连接")),
        idle ? later([this, id] { return testServer(id); }) : std::function<void()> {}, grey()));
    header->addWidget(deploymentAction(QStringLiteral("rocket"), QStringLiteral("deploy-") + id,
        server.isReady() ? vesk::tr(this, QStringLiteral("Redeploy"), QStringLiteral("重新部署"))
                         : vesk::tr(this, QStringLiteral("Deploy"), QStringLiteral("部署")),
        idle && noDeletion ? later([this, id] { return deployServer(id); }) : std::function<void()> {}, blue()));
    // An interrupted generation turns the same button into a retry. The retry is offered even when
    // the server is not ready, which a new link would require.
    const bool retry = server.canRetryGeneration();
    header->addWidget(deploymentAction(retry ? QStringLiteral("rotate-ccw") : QStringLiteral("link"), QStringLiteral("generate-") + id,
        retry ? vesk::tr(this, QStringLiteral("Retry link generation"), QStringLiteral("重试生成链接"))
              : vesk::tr(this, QStringLiteral("Generate link"), QStringLiteral("生成链接")),
        idle && noDeletion && (server.isReady() || retry) ? later([this, id] { return generateLink(id); })
                                                          : std::function<void()> {},
        blue()));
    // The log has no idle condition, so it can be opened while an operation runs and be watched as
    // it grows.
    header->addWidget(deploymentAction(QStringLiteral("file-text"), QStringLiteral("logs-") + id,
        vesk::tr(this, QStringLiteral("Logs"), QStringLiteral("日志")), later([this, id] { return showLog(id); }), grey()));
    header->addWidget(deploymentAction(QStringLiteral("pencil"), QStringLiteral("edit-") + id,
        vesk::tr(this, QStringLiteral("Edit"), QStringLiteral("编辑")),
        idle ? later([this, server] { return editServer(server); }) : std::function<void()> {}, grey()));
    header->addWidget(deploymentAction(QStringLiteral("trash-2"), QStringLiteral("remove-") + id,
        vesk::tr(this, QStringLiteral("Remove"), QStringLiteral("移除")),
        idle ? later([this, id] { return removeServer(id); }) : std::function<void()> {}, red()));
    column->addLayout(header);

    // Notes are added in the order of the calls below, so the order of the conditions is also the
    // order on the card.
    auto note = [column](const QString &text, const QString &key, const QColor &colour) {
        auto *label = deploymentNote(text, colour);
        label->setObjectName(key);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(label);
    };
    // An expanded card shows the server's sharing control first.
    if (expanded) {
        // A null result means there is no control to show for this server, and the card goes on
        // without it.
        if (QWidget *sharing = m_container ? network_sharing::sharingNodeControl(*m_container, server) : nullptr) {
            column->addWidget(sharing);
        }
    }
    if (!server.lastError.isEmpty()) {
        note(server.lastError, QStringLiteral("deployment-error-") + id, red());
    }
    if (server.unsupportedInbounds > 0) {
        note(vesk::tr(this, QStringLiteral("Some remote configurations cannot be exported; their settings are preserved"),
                 QStringLiteral("部分远端配置暂不支持生成链接，已保留原配置")),
            QStringLiteral("deployment-unsupported-") + id, AppPalette::color(AppPalette::warning));
    }
    if (server.pendingLink) {
        // Generating is shown only while the service is busy with this very server. The same
        // stored status with no operation running here means the attempt did not finish, so the
        // note asks for a retry.
        note(busyHere && server.generationStatus == QStringLiteral("generating")
                ? vesk::tr(this, QStringLiteral("Generating link"), QStringLiteral("正在生成链接"))
                : vesk::tr(this, QStringLiteral("Link generation is incomplete. Please retry."),
                      QStringLiteral("链接生成未完成，请重试")),
            QStringLiteral("deployment-pending-") + id, AppPalette::color(AppPalette::warning));
    }
    if (busyHere && !server.log.trimmed().isEmpty()) {
        // Shows the last log line as progress. Trimming comes first, because a closing line break
        // would otherwise leave an empty last piece: "a\nb\n" becomes "a\nb", which splits into
        // "a" and "b" and shows "b". The test above guarantees that there is a piece to take.
        note(server.log.trimmed().split(QLatin1Char('\n')).last(), QStringLiteral("deployment-progress-") + id,
            AppPalette::color(AppPalette::accentLight));
    }
    if (expanded) {
        auto *divider = new QFrame;
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: %1;").arg(AppPalette::color(AppPalette::hairline).name(QColor::HexArgb)));
        column->addWidget(divider);
        if (server.links.empty()) {
            note(vesk::tr(this, QStringLiteral("No generated links"), QStringLiteral("暂无生成链接")),
                QStringLiteral("deployment-no-links-") + id, {});
        } else {
            // The links are listed but not known to work. The hint to redeploy is left out when
            // generation can be retried, since the header then offers that step.
            if (!server.isReady() && !server.canRetryGeneration()) {
                note(vesk::tr(this, QStringLiteral("Redeploy to activate and verify these links"),
                         QStringLiteral("请重新部署以确认链接已生效")),
                    QStringLiteral("deployment-redeploy-note-") + id, AppPalette::color(AppPalette::warning));
            }
            column->addWidget(linkHeader());
            for (const auto &link : server.links) {
                column->addWidget(linkRow(server, link));
            }
        }
    }
    return card;
}

// Builds the heading line above the link rows. Its shares of 3, 3 and 2 must equal the stretch
// factors in linkRow(): 800 pixels left for text split into 300, 300 and 200 in both. A spacer as
// wide as the action buttons closes the line.
QWidget *DeploymentScreen::linkHeader()
{
    auto *row = new QWidget;
    auto *line = linkColumns(row);
    auto heading = [&](const QString &text, int share) {
        auto *label = new OverflowTooltipText(text);
        label->setColor(AppPalette::color(AppPalette::textMuted));
        QFont font = label->font();
        font.setPixelSize(11);
        label->setFont(font);
        // Only the shares decide the widths, so the header lines up with the rows.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->addWidget(label, share);
    };
    heading(vesk::tr(this, QStringLiteral("Name"), QStringLiteral("名称")), 3);
    heading(vesk::tr(this, QStringLiteral("Network type"), QStringLiteral("网络类型")), 3);
    heading(vesk::tr(this, QStringLiteral("Protocol / port"), QStringLiteral("协议/端口")), 2);
    line->addSpacing(kActionsWidth);
    return row;
}

// Draws one link from the state of the server and the link at this moment. The handlers below take
// the link by value, because both parameters refer to records of the service that may be replaced
// before a click comes.
QWidget *DeploymentScreen::linkRow(const DeploymentServer &server, const DeploymentLink &link)
{
    const bool idle = !m_service->busyServerId().has_value();
    const QString id = server.id;
    const QString linkId = link.linkId();
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("deployment-link-") + linkId);
    auto *line = linkColumns(row);
    line->setSpacing(8);
    auto *name = new OverflowTooltipText(link.name);
    name->setObjectName(QStringLiteral("deployment-link-name-") + linkId);
    // Two cases: the link is marked as not shareable, or it is a WireGuard link whose client
    // private key is not there. This changes only the look and tooltip of the name; whether the
    // share actions work is decided by canShareLink() further down.
    const bool missingExport = link.shareUnavailable
        || (link.protocol == DeploymentProtocol::wireguard && link.clientPrivateKey.isEmpty());
    if (missingExport) {
        name->setMessage(vesk::tr(this, QStringLiteral("Export information is missing; this link can still be renamed or deleted"),
            QStringLiteral("此链接缺少导出信息，仍可重命名或删除")));
        name->setAlwaysShowTooltip(true);
        name->setColor(AppPalette::color(AppPalette::textMuted));
    }
    // An ignored size hint and a share of 3, as in the header. With a normal policy a long name
    // would widen its column and push this row out of line.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(name, 3);
    QString network;
    if (link.usesLocalNetwork()) {
        QString state;
        // A disabled link reads as disabled whichever device it belongs to, so this test comes
        // first. Only for a link of this device is the tunnel's state known and shown.
        if (!link.enabled) {
            // The device id is tested for being empty in the next branch, as an empty own id would
            // equal an empty id in the link and make it look like a link of this device.
            state = vesk::tr(this, QStringLiteral("Disabled"), QStringLiteral("已停用"));
        } else if (!m_sharing->deviceId().isEmpty() && link.egressDeviceId == m_sharing->deviceId()) {
            state = m_sharing->stateLabel(id, this);
        } else {
            state = vesk::tr(this, QStringLiteral("Other device"), QStringLiteral("其他设备"));
        }
        network = vesk::tr(this, QStringLiteral("Local network"), QStringLiteral("本机网络")) + QStringLiteral(" · ")
            + link.egressDeviceName + QStringLiteral(" · ") + state;
    } else {
        network = vesk::tr(this, QStringLiteral("Node network"), QStringLiteral("节点网络"));
    }
    auto *networkLabel = new OverflowTooltipText(network);
    networkLabel->setObjectName(QStringLiteral("deployment-link-network-") + linkId);
    networkLabel->setColor(grey());
    // The state at its end is what the cell is read for: the row grows a line before it is cut.
    networkLabel->setMaxLines(2);
    networkLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(networkLabel, 3);
    // A link without a port of its own uses the server's: with link.port 0 and server.port 443 the
    // cell ends in "443", while a link.port of 8443 would win over both.
    const QString protocol = QString::fromUtf8(protocolInfo(link.protocol).label) + QStringLiteral(" · ")
        + QString::number(link.port != 0 ? link.port : server.port);
    auto *protocolLabel = new OverflowTooltipText(protocol);
    protocolLabel->setObjectName(QStringLiteral("deployment-link-protocol-") + linkId);
    protocolLabel->setColor(grey());
    // A long protocol label would hide the port: the row grows a line instead.
    protocolLabel->setMaxLines(2);
    // Only the row whose deletion was started gets this second tooltip line. The status tells a
    // deletion in progress from one that stopped and has to be repeated.
    if (server.pendingDeletionId == linkId) {
        protocolLabel->setMessage(protocol + QStringLiteral("\n")
            + (server.deletionStatus == QStringLiteral("deleting")
                    ? vesk::tr(this, QStringLiteral("Removing link from server configuration"), QStringLiteral("从服务器配置中删除链接"))
                    : vesk::tr(this, QStringLiteral("Link deletion is incomplete. Please retry."), QStringLiteral("链接删除未完成，请重试"))));
        protocolLabel->setAlwaysShowTooltip(true);
    }
    protocolLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(protocolLabel, 2);
    auto later = [this](auto make) { return [this, make] { QCoro::connect(make(), this, [] {}); }; };
    auto *actions = new QHBoxLayout;
    actions->setSpacing(0);
    if (link.usesLocalNetwork()) {
        actions->addWidget(deploymentAction(link.enabled ? QStringLiteral("toggle-right") : QStringLiteral("toggle-left"),
            QStringLiteral("toggle-sharing-link-") + linkId,
            link.enabled ? vesk::tr(this, QStringLiteral("Disable link"), QStringLiteral("停用链接"))
                         : vesk::tr(this, QStringLiteral("Enable link"), QStringLiteral("启用链接")),
            idle ? later([this, id, link] { return setLinkEnabled(id, link); }) : std::function<void()> {},
            link.enabled ? blue() : grey()));
    } else {
        // Keeps the place of the toggle that this kind of link does not have, so the other five
        // buttons stand below each other in all rows.
        actions->addSpacing(32);
    }
    // Sharing does not ask for an idle service, so QR code, copying and adding stay usable during
    // an operation as long as the server can share this link.
    const bool shareable = server.canShareLink(link);
    actions->addWidget(deploymentAction(QStringLiteral("qr-code"), QStringLiteral("qr-") + linkId,
        vesk::tr(this, QStringLiteral("Show node QR code"), QStringLiteral("显示节点二维码")),
        shareable ? later([this, id, link] { return showQrCode(id, link); }) : std::function<void()> {}, blue()));
    actions->addWidget(deploymentAction(QStringLiteral("copy"), QStringLiteral("copy-") + linkId,
        vesk::tr(this, QStringLiteral("Copy link"), QStringLiteral("复制链接")),
        shareable ? std::function<void()>([this, id, link] {
            // The server is looked up again at the click, so the copied text matches its present
            // record. Both the lookup and linkFor() may throw, and an exception must not leave a
            // Qt signal handler.
            try {
                QGuiApplication::clipboard()->setText(m_service->server(id).linkFor(link));
                message(vesk::tr(this, QStringLiteral("Link copied"), QStringLiteral("链接已复制")));
            } catch (...) {
                message(deploymentErrorText(std::current_exception()));
            }
        })
                  : std::function<void()> {},
        grey()));
    // The link text is the key under which addToNodes() marks a running addition. While it is in
    // m_adding, the action has no handler and a second click cannot start another.
    const QString shareLink = shareable ? server.linkFor(link) : QString();
    actions->addWidget(deploymentAction(QStringLiteral("plus-circle"), QStringLiteral("add-") + linkId,
        vesk::tr(this, QStringLiteral("Add to nodes"), QStringLiteral("加入节点列表")),
        shareable && !m_adding.contains(shareLink) ? later([this, id, link] { return addToNodes(id, link); })
                                                   : std::function<void()> {},
        grey()));
    actions->addWidget(deploymentAction(QStringLiteral("edit"), QStringLiteral("rename-link-") + linkId,
        vesk::tr(this, QStringLiteral("Rename"), QStringLiteral("重命名")),
        idle && server.pendingDeletionId.isEmpty() && !server.pendingLink
            ? later([this, id, link] { return renameLink(id, link); })
            : std::function<void()> {},
        grey()));
    // Marks the row whose deletion was left unfinished. Its delete button becomes a retry, and
    // deleteLink() then asks no question.
    const bool retryDeletion = server.pendingDeletionId == linkId;
    actions->addWidget(deploymentAction(retryDeletion ? QStringLiteral("rotate-ccw") : QStringLiteral("trash"),
        QStringLiteral("delete-link-") + linkId,
        retryDeletion ? vesk::tr(this, QStringLiteral("Retry link deletion"), QStringLiteral("重试删除链接"))
                      : vesk::tr(this, QStringLiteral("Delete link"), QStringLiteral("删除链接")),
        idle && server.canDeleteLink(link) ? later([this, id, link] { return deleteLink(id, link); })
                                           : std::function<void()> {},
        red()));
    line->addLayout(actions);
    return row;
}

// Carries out one operation, at most twice. A first attempt may stop at a host key that is unknown
// or has changed; once the user trusts it and the fingerprint is saved, the second attempt repeats
// the operation. It returns true only if the operation finished. The operation is passed as a
// function because a task can be awaited just once and each attempt needs a new one.
QCoro::Task<bool> DeploymentScreen::run(QString serverId, Operation operation, QString success)
{
    QPointer<DeploymentScreen> self(this);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // co_await is not allowed inside a catch block, so the handlers only note what happened
        // and the dialogs and messages come after the try.
        std::exception_ptr failure;
        std::optional<QString> fingerprint;
        QString pinned; // the key it replaces, when the server's key changed
        try {
            // The call belongs inside the try as well: an operation that is a plain lambda, like
            // the one in generateLink(), can throw before it returns a task.
            auto task = operation();
            co_await std::move(task);
            // The message needs the page, but the result does not: the operation has finished even
            // if the page is gone, so true is returned either way.
            if (self && !success.isEmpty()) {
                message(success);
            }
            co_return true;
        } catch (const DeploymentHostKeyUnconfirmed &unconfirmed) {
            fingerprint = unconfirmed.fingerprint();
        } catch (const DeploymentHostKeyChanged &changed) {
            fingerprint = changed.presented();
            pinned = changed.pinned();
        } catch (...) {
            failure = std::current_exception();
        }
        // Without the page there is nowhere to ask or report, and no member may be used. Past the
        // next test as well, a host key handler must have run, so `fingerprint` holds a value.
        if (!self) {
            co_return false;
        }
        if (failure) {
            message(deploymentErrorText(failure));
            co_return false;
        }
        // Nothing was sent to the server yet: its key is pinned only when the user recognises it. A
        // changed key (a reinstalled server) is asked the same way, with the pinned key beside it.
        const QString question = pinned.isEmpty()
            ? vesk::tr(this,
                QStringLiteral("First connection to this server. Check that its SSH host key fingerprint is:\n%1"),
                QStringLiteral("首次连接此服务器，请核对其 SSH 主机密钥指纹：\n%1"))
                  .arg(*fingerprint)
            : vesk::tr(this,
                QStringLiteral("This server's SSH host key has changed. Trust the new key only if the server was "
                               "reinstalled or its key replaced.\nPinned key: %1\nNew key: %2"),
                QStringLiteral("此服务器的 SSH 主机密钥已变化。"
                               "仅在服务器已重装或更换密钥时才信任新密钥。\n原密钥：%1\n新密钥：%2"))
                  .arg(pinned, *fingerprint);
        ConfirmDialogTexts texts { pinned.isEmpty()
                ? vesk::tr(this, QStringLiteral("Confirm host key"), QStringLiteral("确认主机密钥"))
                : vesk::tr(this, QStringLiteral("SSH host key changed"), QStringLiteral("SSH 主机密钥已变化")),
            question, vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")),
            pinned.isEmpty() ? vesk::tr(this, QStringLiteral("Trust"), QStringLiteral("信任"))
                             : vesk::tr(this, QStringLiteral("Trust new key"), QStringLiteral("信任新密钥")),
            false };
        auto asking = showConfirmDialog(this, texts);
        const bool trusted = co_await std::move(asking);
        if (!self || !trusted) {
            co_return false;
        }
        try {
            // Read again after the question, so changes saved while it was open are kept and only
            // the fingerprint is replaced. It is saved before the next attempt because the
            // operations are given just the server's id and depend on what the service has stored.
            DeploymentServer record = m_service->server(serverId);
            record.fingerprint = *fingerprint;
            auto saving = m_service->save(record);
            co_await std::move(saving);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (self) {
                message(deploymentErrorText(failure));
            }
            co_return false;
        }
    }
    // Reached when both attempts stopped at a host key question. The second key was saved too, but
    // the operation is not tried a third time.
    co_return false;
}

// Adds a server when called without a record and edits the given one otherwise. The dialog answers
// with the id of the saved server, or with nothing when it was left without saving.
QCoro::Task<> DeploymentScreen::editServer(std::optional<DeploymentServer> server)
{
    QPointer<DeploymentScreen> self(this);
    auto asking = showServerDialog(this, *m_container, std::move(server));
    const std::optional<QString> saved = co_await std::move(asking);
    if (!self || !saved) {
        co_return;
    }
    std::optional<DeploymentServer> record;
    try {
        record = m_service->server(*saved);
    } catch (const AppException &) {
        co_return;
    }
    if (!record->fingerprint.isEmpty()) {
        co_return;
    }
    // A server whose host key is not pinned yet is contacted at once, so the user confirms the key while adding.
    auto testing = testServer(*saved);
    co_await std::move(testing);
}

QCoro::Task<> DeploymentScreen::testServer(QString id)
{
    QPointer<DeploymentScreen> self(this);
    // The lambda holds its own pointer to the service, so the test can run to its end after the
    // page is gone. The other operations are built in the same way.
    Operation testing = [service = m_service, id] { return service->test(id); };
    // No success text is passed, because the message depends on what the test found and is chosen
    // below.
    auto task = run(id, testing, {});
    const bool ok = co_await std::move(task);
    if (!ok || !self) {
        co_return;
    }
    // Read after the test, which may have changed the stored record. The card is opened so that
    // the links just loaded can be seen.
    const DeploymentServer server = m_service->server(id);
    m_expanded.insert(id);
    rebuild();
    // Three outcomes of a working SSH connection: a ready deployment with its links, a
    // configuration that was found but is not in service, or no deployment.
    if (server.isReady()) {
        message(trCount(this, qint64(server.links.size()), QStringLiteral("Deployment detected; loaded {count} link"),
            QStringLiteral("Deployment detected; loaded {count} links"), QStringLiteral("已识别部署，读取到 {count} 个链接"))
                .replace(QStringLiteral("{count}"), QString::number(server.links.size())));
    } else if (server.remoteDetected) {
        message(vesk::tr(this, QStringLiteral("Configuration loaded; the service is stopped or its configuration is invalid"),
            QStringLiteral("已读取配置，服务未运行或配置无效")));
    } else {
        message(vesk::tr(this, QStringLiteral("SSH check passed; no deployment found"), QStringLiteral("SSH 检测通过，未发现部署")));
    }
}

// Asks before it starts, since deploying replaces the configuration on the server. The id is all
// that is kept for the operation; the record read here only fills the host into the question.
QCoro::Task<> DeploymentScreen::deployServer(QString id)
{
    QPointer<DeploymentScreen> self(this);
    const DeploymentServer server = m_service->server(id);
    ConfirmDialogTexts texts { vesk::tr(this, QStringLiteral("Deploy node"), QStringLiteral("部署节点")),
        vesk::tr(this,
            QStringLiteral("Install Xray on {host} and replace its configuration, keeping a backup. Existing generated links "
                           "are retained. The SSH account must have root privileges."),
            QStringLiteral("将在 {host} 安装 Xray 并接管其配置，原有配置会备份。已有自建链接会保留。请确保 SSH 账号具有 root 权限。"))
            .replace(QStringLiteral("{host}"), server.host),
        vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")),
        vesk::tr(this, QStringLiteral("Deploy"), QStringLiteral("开始部署")), false };
    auto asking = showConfirmDialog(this, texts);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !self) {
        co_return;
    }
    Operation deploying = [service = m_service, id] { return service->deploy(id); };
    auto task = run(id, deploying, {});
    co_await std::move(task);
}

QCoro::Task<> DeploymentScreen::generateLink(QString id)
{
    QPointer<DeploymentScreen> self(this);
    const QString success = vesk::tr(this, QStringLiteral("Link generated. Copy it or add it to your nodes."),
        QStringLiteral("链接已生成，可复制或加入节点列表"));
    // An unfinished generation is taken up again without the dialog, as its settings were chosen
    // the first time.
    if (m_service->server(id).canRetryGeneration()) {
        m_expanded.insert(id);
        rebuild();
        Operation retrying = [service = m_service, id] { return service->retryGeneration(id); };
        auto task = run(id, retrying, success);
        co_await std::move(task);
        co_return;
    }
    // Lets the dialog ask for a port whenever the protocol or the network changes, without knowing
    // the service or the server.
    NextPort nextPort = [service = m_service, id](DeploymentProtocol protocol, bool local) {
        return service->nextPort(id, protocol, local);
    };
    std::optional<DeploymentServer> server;
    try {
        server = m_service->server(id);
    } catch (...) {
        message(deploymentErrorText(std::current_exception()));
        co_return;
    }
    auto asking = showLinkDialog(this, *server, nextPort, m_sharing);
    std::optional<LinkRequest> request = co_await std::move(asking);
    if (!request || !self) {
        co_return;
    }
    m_expanded.insert(id);
    rebuild();
    // Both stay empty for a link that uses the server's own network. They are read now and
    // captured by value, so that a repeated attempt sends the same device.
    const QString deviceId = request->usesLocalNetwork ? m_sharing->deviceId() : QString();
    const QString deviceName = request->usesLocalNetwork ? m_sharing->deviceName() : QString();
    Operation generating = [service = m_service, id, request = *request, deviceId, deviceName] {
        // Tested again because run() may call this twice. If the first attempt left an unfinished
        // request before it stopped at the host key, the second one completes it instead of
        // generating another link.
        if (service->server(id).canRetryGeneration()) {
            return service->retryGeneration(id);
        }
        return service->generate(id, request.name, request.protocol, request.port, deviceId, deviceName);
    };
    auto task = run(id, generating, success);
    co_await std::move(task);
}

QCoro::Task<> DeploymentScreen::removeServer(QString id)
{
    ConfirmDialogTexts texts { vesk::tr(this, QStringLiteral("Remove server"), QStringLiteral("移除服务器")),
        vesk::tr(this,
            QStringLiteral("Remove the saved server and deployment credentials from this device. The remote service and "
                           "imported nodes will remain."),
            QStringLiteral("仅移除本机保存的服务器和部署凭据，远端服务及已导入的节点仍会保留。")),
        vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")),
        vesk::tr(this, QStringLiteral("Remove"), QStringLiteral("移除")), true };
    // Copied before the wait, since m_service cannot be read once the page has been destroyed. For
    // the same reason this method does not use run(), which is a member of the page.
    auto service = m_service;
    QPointer<DeploymentScreen> self(this);
    auto asking = showConfirmDialog(this, texts);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed) {
        co_return;
    }
    // The removal runs even when the page was left while the question was open.
    try {
        auto task = service->remove(id);
        co_await std::move(task);
    } catch (...) {
        // The text is made inside the handler, where the current exception is available, and shown
        // only if the page still exists.
        const QString text = deploymentErrorText(std::current_exception());
        if (self) {
            message(text);
        }
    }
}

QCoro::Task<> DeploymentScreen::renameLink(QString id, DeploymentLink link)
{
    QPointer<DeploymentScreen> self(this);
    auto asking = renameDialog(this, link.name);
    std::optional<QString> name = co_await std::move(asking);
    if (!name || !self) {
        co_return;
    }
    // Passes the link's id, not the copy of the link, so the service renames its present record.
    // renameDialog() has already trimmed the name and refused an empty one.
    Operation renaming = [service = m_service, id, linkId = link.linkId(), name = *name] {
        return service->renameLink(id, linkId, name);
    };
    auto task = run(id, renaming, {});
    co_await std::move(task);
}

QCoro::Task<> DeploymentScreen::deleteLink(QString id, DeploymentLink link)
{
    QPointer<DeploymentScreen> self(this);
    // The question is skipped when the deletion of this very link is already pending: it was
    // confirmed before, and this call is the retry.
    if (m_service->server(id).pendingDeletionId != link.linkId()) {
        ConfirmDialogTexts texts { vesk::tr(this, QStringLiteral("Delete link"), QStringLiteral("删除链接")),
            vesk::tr(this,
                QStringLiteral("Delete \"{name}\" from this device and the server configuration? Shared or imported copies "
                               "will stop working. Other links will remain."),
                QStringLiteral("从本机和服务器配置中删除「{name}」？已分享或导入的该链接将无法连接，其他链接会保留。"))
                .replace(QStringLiteral("{name}"), link.name),
            vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")),
            vesk::tr(this, QStringLiteral("Delete link"), QStringLiteral("删除链接")), true };
        texts.focusCancel = true;
        auto asking = showConfirmDialog(this, texts);
        const bool confirmed = co_await std::move(asking);
        if (!confirmed || !self) {
            co_return;
        }
    }
    Operation deleting = [service = m_service, id, linkId = link.linkId()] { return service->deleteLink(id, linkId); };
    auto task = run(id, deleting,
        vesk::tr(this, QStringLiteral("Link deleted from server"), QStringLiteral("已从服务器删除链接")));
    co_await std::move(task);
}

QCoro::Task<> DeploymentScreen::addToNodes(QString id, DeploymentLink link)
{
    QPointer<DeploymentScreen> self(this);
    QString text;
    try {
        text = m_service->server(id).linkFor(link);
    } catch (...) {
        message(deploymentErrorText(std::current_exception()));
        co_return;
    }
    // A second guard behind the button without a handler. The text is inserted before the first
    // co_await, so no other click can get in between the test and the mark.
    if (m_adding.contains(text)) {
        co_return;
    }
    m_adding.insert(text);
    rebuild();
    std::shared_ptr<NodesNotifier> nodes = m_container->read(nodesProvider);
    // This lambda is itself a coroutine, and its captures live in the function object, not in the
    // coroutine's frame. That object must outlast the task, which holds because run() takes it by
    // value and keeps it while it awaits.
    Operation adding = [nodes, text, name = link.name]() -> QCoro::Task<> {
        auto loading = nodes->loaded();
        const std::vector<Node> list = co_await std::move(loading);
        for (const auto &node : list) {
            // Compared by link text, so a node that was renamed still counts as present. Returning
            // here is a normal end: run() reports success and no duplicate is added.
            if (node.link == text) {
                co_return;
            }
        }
        auto task = nodes->addNode(text, name);
        co_await std::move(task);
    };
    auto task = run(id, adding, vesk::tr(this, QStringLiteral("Added to nodes"), QStringLiteral("已加入节点列表")));
    co_await std::move(task);
    // The mark is removed after failure as well as success, so the action can be used again. If
    // the page is gone, the set went with it.
    if (self) {
        m_adding.erase(text);
        rebuild();
    }
}

// The link is built before the dialog opens, so a failure becomes a message instead of an empty
// code. Nothing of the page is used after the wait, which is why no QPointer is needed here.
QCoro::Task<> DeploymentScreen::showQrCode(QString id, DeploymentLink link)
{
    QString text;
    try {
        text = m_service->server(id).linkFor(link);
    } catch (...) {
        message(deploymentErrorText(std::current_exception()));
        co_return;
    }
    auto showing = qrDialog(this, link.name, text);
    co_await std::move(showing);
}

QCoro::Task<> DeploymentScreen::showLog(QString id)
{
    auto showing = logDialog(this, m_service, id);
    co_await std::move(showing);
}

QCoro::Task<> DeploymentScreen::setLinkEnabled(QString id, DeploymentLink link)
{
    // The wanted state is fixed when the user clicks: an enabled link gives false, a disabled one
    // true. If run() repeats the operation after a host key question, it asks for the same state
    // again and does not switch back.
    Operation switching = [service = m_service, id, linkId = link.linkId(), enable = !link.enabled] {
        return service->setSharedLinkEnabled(id, linkId, enable);
    };
    auto task = run(id, switching, {});
    co_await std::move(task);
}

} // namespace vesk::deployment
