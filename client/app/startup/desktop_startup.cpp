/*
 * Drives the start as one coroutine, attempt(), which start() enters once and retry() enters again
 * after a failure. m_state holds the phase: redraw() turns Starting and Failed into texts and
 * visible widgets, while success puts the new root on top of the stack. Between phases the
 * coroutine waits in nextFrame() for a paint, so that the user sees the new picture before further
 * work begins. The view may be destroyed during any of these waits, so members are touched again
 * only after a check.
 */
#include "client/app/startup/desktop_startup.h"

#include "client/core/async/next_signal.h"

#include "client/app/startup/startup_task.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/i18n/app_i18n.h"
#include "client/ui/components/busy_indicator.h"

#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

namespace vesk {

using namespace std::chrono_literals;

DesktopStartup::DesktopStartup(std::function<QCoro::Task<DesktopStartupResult>()> initialize,
                               std::function<QCoro::Task<>()> onStartupError, QWidget *parent)
    : QWidget(parent)
    , m_initialize(std::move(initialize))
    , m_onStartupError(std::move(onStartupError))
    , m_stack(new QStackedLayout(this))
    , m_startPage(new QWidget)
    , m_spinner(new BusyIndicator)
    , m_message(new QLabel)
    , m_retry(new QPushButton)
{
    // The start page sits in a scroll area, so a small window can still reach the Retry button,
    // and equal stretches above and below keep the column centred vertically.
    setObjectName(QStringLiteral("desktop-startup"));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    setAttribute(Qt::WA_OpaquePaintEvent);

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *column = new QVBoxLayout(m_startPage);
    column->setContentsMargins(24, 24, 24, 24);
    column->addStretch(1);
    auto *title = new QLabel(QStringLiteral("Vesk"));
    title->setObjectName(QStringLiteral("startup-title"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(28);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addSpacing(24);
    m_spinner->setObjectName(QStringLiteral("startup-spinner"));
    column->addWidget(m_spinner, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    m_message->setObjectName(QStringLiteral("startup-message"));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    column->addWidget(m_message);
    column->addSpacing(12);
    m_retry->setObjectName(QStringLiteral("startup-retry"));
    m_retry->setFlat(false);
    column->addWidget(m_retry, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // The page already has its layout here; QScrollArea needs that before setWidget, or the page
    // would not show. The scroll area then owns the page.
    scroll->setWidget(m_startPage);
    m_stack->addWidget(scroll);

    connect(m_retry, &QPushButton::clicked, this, &DesktopStartup::retry);
    redraw();
}

// WA_OpaquePaintEvent tells Qt not to clear the background first, so the whole rectangle must be
// filled here. The signal at the end is what nextFrame() waits for.
void DesktopStartup::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    Q_EMIT framePainted();
}

void DesktopStartup::start()
{
    if (m_started) {
        return;
    }
    m_started = true;
    attempt();
}

void DesktopStartup::retry()
{
    // attempt() sets Starting before it first suspends, so a second click finds another state here
    // and cannot run two attempts side by side.
    if (m_state == State::Failed) {
        attempt();
    }
}

void DesktopStartup::redraw()
{
    const bool failed = m_state == State::Failed;
    m_spinner->setVisible(!failed);
    m_message->setText(failed ? AppI18n::pickCurrent(QStringLiteral("Vesk could not start. Please retry."),
                                                     QStringLiteral("启动失败，请重试"))
                              : AppI18n::pickCurrent(QStringLiteral("Starting Vesk…"), QStringLiteral("正在启动 Vesk…")));
    m_retry->setText(AppI18n::pickCurrent(QStringLiteral("Retry"), QStringLiteral("重试")));
    if (failed && m_retry->icon().isNull()) {
        // Looked up when first needed: finding the icon theme's reload icon loads an icon engine, a visible
        // part of a start that goes well.
        m_retry->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    }
    m_retry->setVisible(failed);
    update();
}

QCoro::Task<> DesktopStartup::nextFrame()
{
    // A view that is not on screen draws no frame; it then goes on at the next turn of the loop.
    update();
    // update() only schedules the paint, so framePainted cannot be emitted before the wait below
    // is set up.
    if (isVisible()) {
        auto painted = nextSignal(this, &DesktopStartup::framePainted, 250ms);
        co_await std::move(painted);
    } else {
        co_await QCoro::sleepFor(0ms);
    }
}

QCoro::Task<> DesktopStartup::attempt()
{
    // Becomes null when the view is destroyed, which lets the code after each co_await tell
    // whether `this` may still be used.
    QPointer<DesktopStartup> self(this);
    m_state = State::Starting;
    redraw();
    Q_EMIT stateChanged(m_state);

    std::optional<DesktopStartupResult> result;
    // The error is kept and handled after the try block because C++ does not allow co_await inside
    // a catch handler, and the failure path awaits a frame.
    std::exception_ptr error;
    try {
        result = co_await m_initialize();
    } catch (...) {
        error = std::current_exception();
    }

    if (error) {
        // Recorded before the check on the view, as the log needs no member and the failure should
        // be kept even if the view has gone.
        ConnectionLog::instance().record(QStringLiteral("ERROR"), QStringLiteral("startup"),
                                         errorText(error) + QLatin1Char('\n'));
        if (!self) {
            co_return;
        }
        m_state = State::Failed;
        redraw();
        Q_EMIT stateChanged(m_state);
        co_await nextFrame();
        // Retry can be pressed while the frame is awaited; the state is then no longer Failed and
        // the error window is not brought up for an attempt that is over.
        if (!self || m_state != State::Failed) {
            co_return;
        }
        if (m_onStartupError) {
            runDesktopStartupTask<void>(QStringLiteral("startup error window"), m_onStartupError);
        }
        co_return;
    }

    if (!self) {
        // The view went away meanwhile: the new root has no place to go.
        delete result->root;
        co_return;
    }
    // The stack makes the root a child of this view, which from here on owns it.
    m_stack->addWidget(result->root);
    m_stack->setCurrentWidget(result->root);
    m_state = State::Running;
    Q_EMIT stateChanged(m_state);
    co_await nextFrame();
    if (!self) {
        co_return;
    }
    // No limit is passed, since the default of 5000 ms would log services that take 8 seconds as
    // failed. The task is not awaited; it holds its own copy of the function and outlives this
    // coroutine.
    runDesktopStartupTask<void>(QStringLiteral("desktop services"), result->startServices, std::nullopt);
}

} // namespace vesk
