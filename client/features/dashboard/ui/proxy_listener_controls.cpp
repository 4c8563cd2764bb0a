/*
 * Builds and drives the dashboard panel that shows the local proxy address, picks a LAN listener
 * address and holds the TUN and system proxy switches. The constructor creates the child widgets
 * and subscribes rebuild() to four provider notifiers; rebuild() reads storage and providers into
 * the members, sets texts and actions, then calls arrange(). User changes go out through
 * saveTun(), chooseLan() or the connection controller. arrange() serves both placement and height
 * queries, so the reported height and the real layout come from the same arithmetic.
 */
#include "client/features/dashboard/ui/proxy_listener_controls.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/connect/providers/listener_providers.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/dashboard/ui/failure_text.h"
#include "client/features/dashboard/ui/glyph.h"
#include "client/features/dashboard/ui/icon_button.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/components/setting_switch.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QClipboard>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>

#include <cmath>

namespace vesk::dashboard {

namespace {

// measure() and both mode layouts in arrange() reserve this box for each switch, so a change here
// moves the width estimate and the placement together.
constexpr int kSwitch = 42;
constexpr int kSwitchHeight = 26;

// The font helpers serve both the labels and the measuring in measure() and arrange(). A label
// given another font would be cut or leave a gap, because its width is computed here and not taken
// from its size hint.
QFont labelFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::DemiBold);
}

QFont monoFont()
{
    return AppTheme::makeFont(AppTheme::monoFamilies(), 13, QFont::Normal);
}

QFont smallFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Normal);
}

// Rounds up so that a fractional advance does not cost the last pixel: 57.2 gives 58.
int textWidth(const QFont &font, const QString &text)
{
    return int(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}

// The label starts without text; rebuild() fills it in, so a language change needs no new widgets.
QLabel *makeLabel(const QString &key, const QFont &font, QRgb color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(key);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(color));
    label->setPalette(palette);
    return label;
}

IconTextButton *squareButton(const QString &glyph, QWidget *parent)
{
    IconTextButton::Look look;
    look.border = AppPalette::color(AppPalette::hairline);
    look.fill = AppPalette::color(AppPalette::fillSubtle);
    look.content = AppPalette::color(AppPalette::textSecondary);
    // A 14 pixel glyph with 9 pixels of padding on both sides makes 32, the side arrange()
    // reserves for these buttons.
    look.glyphSize = 14;
    look.padding = QMargins(9, 9, 9, 9);
    look.minSide = 32;
    auto *button = new IconTextButton(look, parent);
    button->setGlyph(glyph);
    button->setFixedSize(32, 32);
    return button;
}

// Stores the TUN switch; the notice follows only while the panel is still there. The core is not touched.
QCoro::Task<> saveTun(QPointer<ProxyListenerControls> self, ProviderContainer *scope, bool value)
{
    // This shared pointer lives in the coroutine frame, so the storage outlasts the wait even if
    // the panel goes away meanwhile.
    std::shared_ptr<AppStorage> storage = scope->read(appStorageProvider);
    co_await storage->setTunEnabled(value);
    if (self) {
        showSnackBar(self,
            vesk::tr(self,
                QStringLiteral("TUN takes effect on the next connection. Reconnect if already connected. "
                               "Windows TUN requires administrator permission."),
                QStringLiteral("TUN 模式将在下次连接时生效；已连接时请重新连接。Windows 使用 TUN 需要管理员权限。")),
            SnackBarWidth::FillWindow);
    }
}

} // namespace

std::vector<DesktopDropdownOption<QString>> lanProxyOptions(const QString &shownAddress, qint64 port,
    const std::vector<LanProxyAddress> &addresses, const QString &language)
{
    std::vector<DesktopDropdownOption<QString>> options;
    const QString disabled = AppI18n::pick(QStringLiteral("Disabled"), language, QStringLiteral("不启用"));
    // The empty value means "off": rebuild() shows an empty address while the LAN listener is off,
    // and chooseLan() turns an empty pick into a disable.
    options.push_back({ QString(), disabled, std::nullopt, true });
    const auto withPort = [port](const QString &address) { return address + QLatin1Char(':') + QString::number(port); };
    const bool available = !shownAddress.isEmpty()
        && std::any_of(addresses.begin(), addresses.end(), [&](const LanProxyAddress &a) { return a.address == shownAddress; });
    if (!shownAddress.isEmpty() && !available) {
        options.push_back({ shownAddress,
            withPort(shownAddress) + QStringLiteral(" · ")
                + AppI18n::pick(QStringLiteral("Unavailable"), language, QStringLiteral("不可用")),
            withPort(shownAddress), false });
    }
    for (const LanProxyAddress &entry : addresses) {
        options.push_back({ entry.address, withPort(entry.address) + QStringLiteral(" · ") + entry.interfaceName,
            withPort(entry.address), true });
    }
    return options;
}

// Members are initialised in the header's declaration order, which puts m_modes before the widgets
// that take it as parent, and m_systemRow before its label and switch. Reordering those
// declarations would hand out an uninitialised parent pointer. The raw pointers need no delete, as
// Qt parents own their children.
ProxyListenerControls::ProxyListenerControls(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_localIcon(new GlyphView(QStringLiteral("monitor"), AppPalette::color(AppPalette::accentLight), 16, this))
    , m_localTitle(makeLabel(QStringLiteral("local-proxy-section-title"), labelFont(), AppPalette::textPrimary, this))
    , m_localAddress(makeLabel(QStringLiteral("local-proxy-address"), monoFont(), AppPalette::textPrimary, this))
    , m_localCopy(squareButton(QStringLiteral("copy"), this))
    , m_lanTitle(makeLabel(QStringLiteral("lan-proxy-section-title"), labelFont(), AppPalette::textPrimary, this))
    , m_dropdown(new DesktopDropdown<QString>(this))
    , m_refresh(squareButton(QStringLiteral("refresh-cw"), this))
    , m_lanCopy(squareButton(QStringLiteral("copy"), this))
    , m_modes(new QWidget(this))
    , m_tunLabel(makeLabel(QStringLiteral("home-tun-label"), labelFont(), AppPalette::textPrimary, m_modes))
    , m_tun(new SettingSwitch(m_modes))
    , m_tunHint(new OverflowTooltipText(m_modes))
    , m_systemRow(new QWidget(m_modes))
    , m_systemLabel(makeLabel(QStringLiteral("home-system-proxy-label"), labelFont(), AppPalette::textPrimary, m_systemRow))
    , m_systemProxy(new SettingSwitch(m_systemRow))
    , m_help(makeLabel(QStringLiteral("proxy-listener-help"), smallFont(), AppPalette::textMuted, this))
    , m_lanWarning(makeLabel(QStringLiteral("lan-proxy-warning"), smallFont(), AppPalette::warning, this))
{
    setObjectName(QStringLiteral("proxy-listener-controls"));
    m_localCopy->setObjectName(QStringLiteral("local-proxy-copy"));
    m_lanCopy->setObjectName(QStringLiteral("lan-proxy-copy"));
    m_refresh->setObjectName(QStringLiteral("refresh-lan-addresses"));
    m_dropdown->setObjectName(QStringLiteral("lan-proxy-address"));
    m_dropdown->setMenuMaxHeight(288);
    m_modes->setObjectName(QStringLiteral("home-tun-control"));
    m_systemRow->setObjectName(QStringLiteral("home-system-proxy-control"));
    m_systemProxy->setObjectName(QStringLiteral("home-system-proxy-switch"));
    m_tun->setObjectName(QStringLiteral("home-tun-switch"));
    m_tunHint->setObjectName(QStringLiteral("home-tun-help"));
    m_tunHint->setFont(smallFont());
    m_tunHint->setColor(AppPalette::color(AppPalette::textMuted));
    // Two lines of the small type fit in the field-high row, so the hint wraps there before it is cut.
    m_tunHint->setMaxLines(2);
    // Wrapping lets arrange() ask these two labels for a greater height when the panel is narrow.
    m_help->setWordWrap(true);
    m_lanWarning->setWordWrap(true);
    m_localAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // Reads the label at click time, so it copies the port that the last rebuild() showed. The LAN
    // copy action holds a text fixed at rebuild instead.
    m_localCopy->setAction([this] { copy(m_localAddress->text()); });
    m_refresh->setAction([this] { m_container->read(lanProxyAddressesProvider)->refresh(); });

    // The dashboard's failures show in its window-wide snack bar, in the text the dashboard gives errors.
    for (SettingSwitch *control : { m_tun, m_systemProxy }) {
        control->setFailureReport([](QWidget *origin, const std::exception_ptr &error) {
            showSnackBar(origin, errorText(error), SnackBarWidth::FillWindow);
        });
    }

    QPointer<ProxyListenerControls> self(this);
    ProviderContainer *scope = &container;
    // The lambda is not a coroutine itself, and that matters: a coroutine lambda keeps its
    // captures in the closure, which may be gone after a suspension. saveTun() gets its own copies
    // as parameters.
    m_tun->setAction([self, scope](bool value) { return saveTun(self, scope, value); });
    m_systemProxy->setAction([scope](bool value) {
        std::shared_ptr<DesktopConnectionController> controller = scope->read(desktopConnectionControllerProvider);
        return controller->setSystemProxyEnabled(value);
    });

    // These sources feed the shown address, the address list and the busy state. With the panel as
    // context object, Qt drops the connections when it is destroyed.
    for (Notifier *source : std::initializer_list<Notifier *> { container.read(proxyListenerSettingsProvider).get(),
             container.read(lanProxyAddressesProvider).get(), container.read(mihomoStateProvider).get(),
             container.read(proxyListenerUpdatingProvider).get() }) {
        connect(source, &Notifier::changed, this, [this] { rebuild(); });
    }
    rebuild();
}

// Prefers the settings the provider holds. While it has none, the stored JSON is parsed directly,
// so an early rebuild() can already show the saved address. A missing entry is parsed as an empty
// Json, and a read or parse that throws yields default settings.
ProxyListenerSettings ProxyListenerControls::currentSettings() const
{
    const auto &state = m_container->read(proxyListenerSettingsProvider)->state();
    if (const ProxyListenerSettings *settings = state.valueOrNull()) {
        return *settings;
    }
    try {
        const std::optional<Json> stored = m_container->read(appStorageProvider)->get<Json>(QStringLiteral("proxy_listeners_v1"));
        return ProxyListenerSettings::fromJson(stored.value_or(Json()));
    } catch (...) {
        return {};
    }
}

void ProxyListenerControls::rebuild()
{
    // A change signal may still arrive once the container is disposed, and the reads below need a
    // live one.
    if (m_container->isDisposed()) {
        return;
    }
    const std::shared_ptr<AppStorage> storage = m_container->read(appStorageProvider);
    m_port = storage->mihomoMixedPort();
    const ProxyListenerSettings settings = currentSettings();
    // When the provider holds no value, the previous list is kept, so the options do not vanish in
    // between.
    if (const auto *list = m_container->read(lanProxyAddressesProvider)->state().valueOrNull()) {
        m_addresses = *list;
    }
    const MihomoStatus status = m_container->read(mihomoStateProvider)->value().status();
    const bool updating = m_container->read(proxyListenerUpdatingProvider)->value();
    // Both transitional core states count as busy, besides a running listener update. The
    // drop-down, refresh button and system proxy switch are then locked; the TUN switch is not,
    // because its action only stores a setting.
    m_busy = updating || status == MihomoStatus::connecting || status == MihomoStatus::disconnecting;
    // The settings can carry an address while the listener is off. Clearing it here makes the
    // drop-down, the warning and the copy button all treat that case as "no address".
    m_shownAddress = settings.lanEnabled ? settings.lanAddress : QString();
    const bool available = !m_shownAddress.isEmpty()
        && std::any_of(m_addresses.begin(), m_addresses.end(), [&](const LanProxyAddress &a) { return a.address == m_shownAddress; });
    const QString language = DesktopLocaleScope::of(this);

    m_localTitle->setText(vesk::tr(this, QStringLiteral("Local proxy"), QStringLiteral("本地代理")));
    m_localAddress->setText(QStringLiteral("127.0.0.1:") + QString::number(m_port));
    m_lanTitle->setText(vesk::tr(this, QStringLiteral("LAN proxy"), QStringLiteral("局域网代理")));
    const QString copyTip = vesk::tr(this, QStringLiteral("Copy address"), QStringLiteral("复制地址"));
    m_localCopy->setToolTip(copyTip);
    m_lanCopy->setToolTip(copyTip);
    m_refresh->setToolTip(vesk::tr(this, QStringLiteral("Refresh"), QStringLiteral("刷新")));
    m_tunLabel->setText(QStringLiteral("TUN"));
    m_tunHint->setText(vesk::tr(this,
        QStringLiteral("TUN changes take effect on the next connection; reconnect if already connected."),
        QStringLiteral("TUN 开关变更在下次连接时生效；当前已连接需重新连接。")));
    m_systemLabel->setText(vesk::tr(this, QStringLiteral("Enable system proxy"), QStringLiteral("启用系统代理")));
    m_help->setText(vesk::tr(this,
        QStringLiteral("Set an app HTTP or SOCKS5 proxy to this address; it is available while Vesk is connected."),
        QStringLiteral("将应用的 HTTP 或 SOCKS5 代理设置为此地址，Vesk 连接后生效。")));
    m_lanWarning->setText(vesk::tr(this,
        QStringLiteral("Every device on this local network can use this proxy while the LAN listener is on."),
        QStringLiteral("局域网代理开启时，同一网络中的所有设备都可以使用此代理。")));
    m_lanWarning->setVisible(!m_shownAddress.isEmpty());

    QPointer<ProxyListenerControls> self(this);
    m_dropdown->rebuild(m_shownAddress, lanProxyOptions(m_shownAddress, m_port, m_addresses, language),
        m_busy ? DesktopDropdown<QString>::OnChanged() : [self](const QString &value) {
            // The returned task is dropped: QCoro starts a task at once and lets it run on without
            // an owner. No caller can see its exception, which is why chooseLan() reports failures
            // itself.
            if (self) {
                self->chooseLan(value);
            }
        });
    if (m_busy) {
        m_refresh->setAction({});
    } else {
        m_refresh->setAction([this] { m_container->read(lanProxyAddressesProvider)->refresh(); });
    }
    // Copying is offered only for an address still in the list. The target is captured by value,
    // so a new port or address reaches it with the next rebuild().
    if (available) {
        const QString target = m_shownAddress + QLatin1Char(':') + QString::number(m_port);
        m_lanCopy->setAction([this, target] { copy(target); });
    } else {
        m_lanCopy->setAction({});
    }
    m_tun->setValue(storage->tunEnabled());
    m_systemProxy->setValue(storage->systemProxyEnabled());
    m_systemProxy->setAllowed(!m_busy);

    // New texts can alter the arrangement and the height without any resize event, so the parent
    // layout is notified and the children are placed here as well.
    updateGeometry();
    arrange(width(), true);
}

// Only an empty value or an address in the current list leads to a change. Another value, such as
// an address that left the list while the menu was open, ends quietly. The argument is taken by
// value because the coroutine may outlive the caller's string.
QCoro::Task<> ProxyListenerControls::chooseLan(QString value)
{
    const ProxyListenerSettings current = currentSettings();
    std::optional<ProxyListenerSettings> next;
    if (value.isEmpty()) {
        next = current.copyWith(false);
    } else if (std::any_of(m_addresses.begin(), m_addresses.end(), [&](const LanProxyAddress &a) { return a.address == value; })) {
        next = current.copyWith(true, value);
    }
    if (!next) {
        co_return;
    }
    QPointer<ProxyListenerControls> self(this);
    std::shared_ptr<DesktopConnectionController> controller = m_container->read(desktopConnectionControllerProvider);
    try {
        const ProxyListenerSettings wanted = *next;
        // On success nothing is updated here; the panel follows when a watched provider signals a
        // change. After this wait the panel may be gone, so the handler checks self before using
        // it.
        co_await controller->setProxyListeners(wanted);
    } catch (...) {
        if (self) {
            showSnackBar(self, failureDescription(std::current_exception()), SnackBarWidth::FillWindow);
        }
    }
}

void ProxyListenerControls::copy(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
    showSnackBar(this, vesk::tr(this, QStringLiteral("Copied"), QStringLiteral("已复制")), SnackBarWidth::FillWindow);
}

// Row height follows the font's real pixel size but stays at 36 or more: 12 pixels give 32.8, so
// 36 applies, while 16 pixels give 38.4 and so 39.
int ProxyListenerControls::fieldHeight() const
{
    const qreal scaled = QFontInfo(AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal)).pixelSize();
    return std::max(36, int(std::ceil(scaled * 1.4 + 16)));
}

// Works from the current label texts, so rebuild() has to set them before anything is arranged.
// Titles and address get 2 spare pixels each.
ListenerWidths ProxyListenerControls::measure() const
{
    ListenerWidths w;
    w.localTitle = textWidth(labelFont(), m_localTitle->text()) + 2;
    w.lanTitle = textWidth(labelFont(), m_lanTitle->text()) + 2;
    w.localAddress = textWidth(monoFont(), m_localAddress->text()) + 2;
    // With no LAN address shown, a sample one stands in, so the drop-down is still measured for a
    // full address and port. Text 150 wide needs 198 and gets the floor of 220; text 190 wide gets
    // 238.
    const QString sample = (m_shownAddress.isEmpty() ? QStringLiteral("192.168.1.1") : m_shownAddress)
        + QLatin1Char(':') + QString::number(m_port);
    w.dropdown = std::max(220, textWidth(AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal), sample) + 48);
    // These terms mirror the gaps in inlineModes. The labels, switches and gaps there take both
    // label widths plus 108, so a row of exactly this width leaves the hint 180 pixels. Change the
    // two places together.
    w.modes = textWidth(labelFont(), m_tunLabel->text()) + 4 + kSwitch + 8 + textWidth(labelFont(), m_systemLabel->text())
        + 4 + kSwitch + 8 + 180;
    return w;
}

// With `apply` false this must leave widgets and m_choice untouched, since heightForWidth() calls
// it through a const_cast for widths that may never be shown. y is the top of the next row
// throughout and ends as the total height.
int ProxyListenerControls::arrange(int width, bool apply)
{
    const ListenerWidths w = measure();
    const ListenerLayoutChoice choice = chooseListenerLayout(width, w);
    const int f = fieldHeight();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const auto place = [&](QWidget *widget, int x, int y, int cw, int ch) {
        if (apply) {
            // Positions are written left to right and mirrored here: in a 600 wide panel, an item
            // at 24 that is 100 wide goes to 476 for a right-to-left layout.
            widget->setGeometry(rtl ? width - x - cw : x, y, cw, ch);
        }
    };
    // In a 36 high row a 32 high button sits 2 pixels down and a 16 high icon 10; an item of
    // height f fills the row.
    const auto centred = [&](QWidget *widget, int x, int rowTop, int cw, int ch) { place(widget, x, rowTop + (f - ch) / 2, cw, ch); };
    // The inline mode controls from x to `right` in one field-high row.
    const auto inlineModes = [&](int x, int rowTop, int right) {
        place(m_modes, x, rowTop, std::max(0, right - x), f);
        // The children below are placed directly and not through place(), so a height query has to
        // stop here.
        if (!apply) {
            return;
        }
        const int tunW = textWidth(labelFont(), m_tunLabel->text());
        const int sysW = textWidth(labelFont(), m_systemLabel->text());
        const int total = std::max(0, right - x);
        // The hint is the elastic part: it takes what the labels, switches and gaps leave over,
        // down to nothing.
        const int hint = std::max(0, total - (tunW + 4 + kSwitch + 8 + 8 + sysW + 4 + kSwitch));
        const auto local = [&](QWidget *widget, int lx, int cw, int ch, QWidget *parentBox, int boxWidth) {
            Q_UNUSED(parentBox);
            widget->setGeometry(rtl ? boxWidth - lx - cw : lx, (f - ch) / 2, cw, ch);
        };
        int lx = 0;
        local(m_tunLabel, lx, tunW, f, m_modes, total);
        lx += tunW + 4;
        local(m_tun, lx, kSwitch, kSwitchHeight, m_modes, total);
        lx += kSwitch + 8;
        local(m_tunHint, lx, hint, f, m_modes, total);
        lx += hint + 8;
        // Unless the hint was clamped to zero, exactly the label, 4 pixels and the switch remain
        // for this row. Its children use the row's own coordinates, so they mirror within total -
        // lx and not within total.
        m_systemRow->setGeometry(rtl ? 0 : lx, 0, total - lx, f);
        m_systemLabel->setGeometry(rtl ? total - lx - sysW : 0, 0, sysW, f);
        m_systemProxy->setGeometry(rtl ? total - lx - sysW - 4 - kSwitch : sysW + 4, (f - kSwitchHeight) / 2, kSwitch, kSwitchHeight);
    };
    // The stacked mode controls: TUN row with the hint, then the system proxy row.
    const auto stackedModes = [&](int rowTop) {
        // The height is returned even when nothing is placed, because the caller adds it to y for
        // height queries too.
        const int rows = 2 * f;
        place(m_modes, 0, rowTop, width, rows);
        if (apply) {
            const int tunW = textWidth(labelFont(), m_tunLabel->text());
            const int sysW = textWidth(labelFont(), m_systemLabel->text());
            const auto local = [&](QWidget *widget, int lx, int ly, int cw, int ch, int boxWidth) {
                widget->setGeometry(rtl ? boxWidth - lx - cw : lx, ly, cw, ch);
            };
            local(m_tunLabel, 0, 0, tunW, f, width);
            local(m_tun, tunW + 4, (f - kSwitchHeight) / 2, kSwitch, kSwitchHeight, width);
            // The hint runs to the end of the row: with a 30 wide label in a 400 wide panel it
            // starts at 84 and is 316 wide.
            local(m_tunHint, tunW + 4 + kSwitch + 8, 0, std::max(0, width - tunW - kSwitch - 12), f, width);
            m_systemRow->setGeometry(0, f, width, f);
            local(m_systemLabel, 0, 0, sysW, f, width);
            local(m_systemProxy, sysW + 4, (f - kSwitchHeight) / 2, kSwitch, kSwitchHeight, width);
        }
        return rows;
    };

    int y = 0;
    switch (choice.arrangement) {
    case ListenerArrangement::oneRow: {
        int x = 0;
        centred(m_localIcon, x, y, 16, 16);
        x += 24;
        centred(m_localTitle, x, y, w.localTitle, f);
        x += w.localTitle + 8;
        centred(m_localAddress, x, y, w.localAddress, f);
        x += w.localAddress;
        centred(m_localCopy, x, y, 32, 32);
        x += 32 + 8;
        centred(m_lanTitle, x, y, w.lanTitle, f);
        x += w.lanTitle + 8;
        place(m_dropdown, x, y, w.dropdown, f);
        x += w.dropdown;
        centred(m_refresh, x, y, 32, 32);
        x += 32;
        centred(m_lanCopy, x, y, 32, 32);
        // The mode controls follow the copy button at once: the row's measure has no gap there, and 8 pixels
        // more would come out of the TUN hint's least room.
        x += 32;
        inlineModes(x, y, width);
        y += f;
        break;
    }
    case ListenerArrangement::twoColumns: {
        // The copy button ends flush with the local column and the address gets the rest: a column
        // of 250 leaves 218 for the address, puts the button at 218 and starts the LAN column at
        // 258.
        const int wl = choice.localColumn;
        const int lanX = wl + 8;
        centred(m_localIcon, 0, y, 16, 16);
        centred(m_localTitle, 24, y, std::max(0, wl - 24), f);
        centred(m_lanTitle, lanX, y, w.lanTitle, f);
        centred(m_refresh, lanX + w.lanTitle, y, 32, 32);
        centred(m_lanCopy, lanX + w.lanTitle + 32, y, 32, 32);
        if (choice.modesInline) {
            // 64 covers the refresh and copy buttons, followed by a gap of 8.
            inlineModes(lanX + w.lanTitle + 64 + 8, y, width);
        }
        y += f;
        centred(m_localAddress, 0, y, std::max(0, wl - 32), f);
        centred(m_localCopy, wl - 32, y, 32, 32);
        place(m_dropdown, lanX, y, std::min(w.dropdown, std::max(0, width - lanX)), f);
        y += f;
        if (!choice.modesInline) {
            y += 8 + stackedModes(y + 8) - 0;
        }
        break;
    }
    case ListenerArrangement::stacked: {
        centred(m_localIcon, 0, y, 16, 16);
        centred(m_localTitle, 24, y, std::max(0, width - 24), f);
        y += f;
        // The address gives way so that the button stays inside the panel. With a 120 wide
        // address, a 300 wide panel puts the button at 120; a 140 wide one cuts the address to 108
        // and puts it there.
        centred(m_localAddress, 0, y, std::max(0, std::min(w.localAddress, width - 32)), f);
        centred(m_localCopy, std::min(w.localAddress, std::max(0, width - 32)), y, 32, 32);
        y += f;
        centred(m_lanTitle, 0, y, w.lanTitle, f);
        centred(m_refresh, w.lanTitle, y, 32, 32);
        centred(m_lanCopy, w.lanTitle + 32, y, 32, 32);
        if (choice.modesInline) {
            inlineModes(w.lanTitle + 64 + 8, y, width);
        }
        y += f;
        place(m_dropdown, 0, y, std::min(w.dropdown, width), f);
        y += f;
        if (!choice.modesInline) {
            // The stacked controls need a gap of 8 plus two rows, so 80 pixels with a field height
            // of 36.
            y += 8 + stackedModes(y + 8);
        }
        break;
    }
    }
    if (apply) {
        // arrangement() and modesInline() report the layout on screen, so a height query for
        // another width must not change them.
        m_choice = choice;
    }
    y += 4;
    const int helpHeight = m_help->heightForWidth(std::max(1, width));
    place(m_help, 0, y, width, helpHeight);
    y += helpHeight;
    // The warning takes up height only while a LAN address is shown; rebuild() sets its visibility
    // before it arranges.
    if (m_lanWarning->isVisibleTo(this) || !m_shownAddress.isEmpty()) {
        const int warningHeight = m_lanWarning->heightForWidth(std::max(1, width));
        place(m_lanWarning, 0, y + 2, width, warningHeight);
        y += 2 + warningHeight;
    }
    return y;
}

int ProxyListenerControls::heightForWidth(int width) const
{
    return const_cast<ProxyListenerControls *>(this)->arrange(width, false);
}

QSize ProxyListenerControls::sizeHint() const
{
    // The preferred height depends on the width, so it is computed for the same width that is
    // returned: the current one, or 600 if the panel is narrower.
    const int w = std::max(width(), 600);
    return { w, heightForWidth(w) };
}

QSize ProxyListenerControls::minimumSizeHint() const
{
    // The height is taken at the current width, not at 200. Otherwise a wide panel would be forced
    // to the taller height that a narrow arrangement needs.
    return { 200, heightForWidth(std::max(width(), 200)) };
}

void ProxyListenerControls::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange(width(), true);
}

void ProxyListenerControls::changeEvent(QEvent *event)
{
    // The texts are looked up through this widget, so a move to another parent can change the
    // language just as a language event can.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        rebuild();
    }
    QWidget::changeEvent(event);
}

} // namespace vesk::dashboard
