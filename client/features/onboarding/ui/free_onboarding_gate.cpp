#include "client/features/onboarding/ui/free_onboarding_gate.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/features/onboarding/ui/free_onboarding_dialog.h"

#include <QGuiApplication>
#include <QVBoxLayout>

#include <cxxabi.h>
#include <cstdlib>
#include <typeinfo>

namespace vesk {

namespace {

// The name of the error's type, for the log line of a failed check.
QString errorTypeName(const std::exception_ptr &error)
{
    const char *mangled = "unknown";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        mangled = typeid(caught).name();
    } catch (...) {
        return QStringLiteral("unknown");
    }
    int status = 0;
    char *readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && readable ? readable : mangled);
    std::free(readable);
    return name;
}

} // namespace

FreeOnboardingGate::FreeOnboardingGate(FreeOnboardingGateInputs inputs, QWidget *parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_navigator(m_inputs.navigatorHost)
{
    setObjectName(QStringLiteral("free-onboarding-gate"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_inputs.child) {
        layout->addWidget(m_inputs.child);
    }
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryMs);
    connect(&m_retry, &QTimer::timeout, this, &FreeOnboardingGate::schedule);
    // A turn of the loop's timers after the window's first frame (see schedule()).
    m_afterFrame.setSingleShot(true);
    m_afterFrame.setInterval(0);
    connect(&m_afterFrame, &QTimer::timeout, this, [this] { QCoro::connect(showIfNeeded(), this, [] {}); });
}

FreeOnboardingGate::~FreeOnboardingGate()
{
    m_retry.stop();
    if (m_awaitedWindow) {
        m_awaitedWindow->removeEventFilter(this);
    }
}

void FreeOnboardingGate::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_observing) {
        m_observing = true;
        if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            connect(application, &QGuiApplication::applicationStateChanged, this,
                &FreeOnboardingGate::applicationStateChanged);
        }
    }
    schedule();
}

void FreeOnboardingGate::applicationStateChanged()
{
    if (m_inputs.setRefreshActive) {
        m_inputs.setRefreshActive(true);
    }
    schedule();
}

bool FreeOnboardingGate::pending() const
{
    try {
        return m_inputs.isPending && m_inputs.isPending();
    } catch (...) {
        return false;
    }
}

bool FreeOnboardingGate::navigatorReady() const
{
    // Dialogs open on the navigator's window: it has to be on screen first (a start in the tray is not).
    return m_navigator && m_navigator->isVisible();
}

void FreeOnboardingGate::schedule()
{
    if (m_scheduled || m_running || m_done || !pending()) {
        return;
    }
    m_retry.stop();
    m_scheduled = true;
    // Right after the window's first frame, so the window and its pages are on screen before the offer
    // (and the start does not draw the offer's dialog into that frame). A window not exposed yet draws that
    // frame as its exposure is handled.
    QWindow *window = m_navigator && m_navigator->window() ? m_navigator->window()->windowHandle() : nullptr;
    if (window && !window->isExposed()) {
        if (m_awaitedWindow != window) {
            if (m_awaitedWindow) {
                m_awaitedWindow->removeEventFilter(this);
            }
            m_awaitedWindow = window;
            window->installEventFilter(this);
        }
        return;
    }
    m_afterFrame.start();
}

bool FreeOnboardingGate::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Expose && watched == m_awaitedWindow && m_awaitedWindow->isExposed()) {
        m_awaitedWindow->removeEventFilter(this);
        m_awaitedWindow = nullptr;
        if (m_scheduled) {
            // Fires once the exposure, and with it the frame, has been handled.
            m_afterFrame.start();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FreeOnboardingGate::waitForNavigator()
{
    m_retry.start();
}

QCoro::Task<> FreeOnboardingGate::showIfNeeded()
{
    m_scheduled = false;
    if (m_running || m_done || !pending()) {
        co_return;
    }
    if (!navigatorReady()) {
        waitForNavigator();
        co_return;
    }
    m_running = true;
    QPointer<FreeOnboardingGate> self(this);
    // The functions outlive the gate for as long as this check runs.
    const FreeOnboardingGateInputs inputs = m_inputs;
    try {
        // A build that cannot deliver free subscriptions makes no offer: it could only fail.
        const bool canOffer = !inputs.canOfferFree || inputs.canOfferFree();
        bool hasData = false;
        if (canOffer) {
            auto existing = inputs.hasExistingData();
            hasData = co_await std::move(existing);
            if (!self) {
                co_return;
            }
        }
        if (!canOffer || hasData) {
            m_done = true;
            auto completing = inputs.markComplete();
            co_await std::move(completing);
        } else if (!navigatorReady()) {
            waitForNavigator();
        } else {
            // The offer counts as made once it is on screen, whatever the answer.
            m_done = true;
            auto dialog = showFreeOnboarding(m_navigator.data(), inputs.translate);
            auto completing = inputs.markComplete();
            co_await std::move(completing);
            const std::optional<FreeOnboardingAction> answer = co_await std::move(dialog);
            if (self && answer && *answer != FreeOnboardingAction::later && inputs.onChoice) {
                auto opening = inputs.onChoice(*answer == FreeOnboardingAction::free);
                co_await std::move(opening);
            }
        }
    } catch (...) {
        // Nothing to show the user: the app works without the offer.
        ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("onboarding"),
            QStringLiteral("First-use setup unavailable: ") + errorTypeName(std::current_exception()));
    }
    if (self) {
        m_running = false;
    }
}

} // namespace vesk
