/*
 * Checks when the keeper asks the runner for a power request and when it gives it up. The core's
 * status and the sharing switch reach it through follow(), or a test calls setNeeded() itself, and
 * FakePower records what was delivered. Deliveries are asynchronous, so a test settles before it
 * looks at the result or changes how the next delivery behaves.
 */
#include "client/platform/power/network_power_keeper.h"
#include "engine/channel_error.h"

#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <vector>

namespace vesk {
namespace {

class SharingSwitch final : public NetworkSharingActivity {
public:
    bool enabled() const override { return on; }
    void set(bool value)
    {
        // Stored before the signal, so a listener that calls enabled() from its slot gets the new
        // value.
        on = value;
        Q_EMIT changed();
    }
    bool on = false;
};

// The runner's side: records every delivered value; deliveries take a moment, and can be made to fail.
struct FakePower {
    std::vector<bool> sent;
    bool fail = false;
    std::chrono::milliseconds delay { 20 };

    NetworkPowerKeeper::Send send()
    {
        // The lambda keeps a pointer to this object, which therefore has to outlive the keeper;
        // the fixture declares m_power before m_keeper for that reason.
        return [this](bool needed) -> QCoro::Task<> {
            // The wait comes first, so `fail` is read when a delivery ends, not when it starts. A
            // failed one leaves nothing in `sent`.
            co_await QCoro::sleepFor(delay);
            if (fail) {
                throw ChannelError("power_request", "Windows power request failed: 5");
            }
            sent.push_back(needed);
        };
    }
};

class PowerKeeperTest : public ::testing::Test {
protected:
    PowerKeeperTest()
        : m_keeper(m_power.send(), [this](const QString &level, const QString &category, const QString &message) {
            m_log << level + QLatin1Char(' ') + category + QLatin1Char(' ') + message;
        })
    { }
    void status(MihomoStatus next) { m_state.set(m_state.value().copyWith({ .status = next })); }
    void settle() { test::runTask(m_keeper.idle()); }

    FakePower m_power;
    QStringList m_log;
    NetworkPowerKeeper m_keeper;
    ValueFeed<MihomoState> m_state;
    SharingSwitch m_sharing;
};

TEST_F(PowerKeeperTest, FollowsTheCoreThroughAConnection)
{
    m_keeper.follow(m_state, m_sharing);
    // Six statuses give two deliveries. If recovering dropped the request, the list would read
    // true, false, true, false.
    for (MihomoStatus next : { MihomoStatus::connecting, MihomoStatus::connected, MihomoStatus::recovering,
             MihomoStatus::connected, MihomoStatus::disconnecting, MihomoStatus::disconnected }) {
        status(next);
        settle();
    }
    EXPECT_EQ(m_power.sent, (std::vector { true, false }));
}

TEST_F(PowerKeeperTest, SharingHoldsThePowerRequestAcrossConnections)
{
    m_keeper.follow(m_state, m_sharing);
    m_sharing.set(true);
    settle();
    status(MihomoStatus::connecting);
    status(MihomoStatus::connected);
    status(MihomoStatus::disconnecting);
    // The connection has ended, but sharing still needs the request, so no false goes out until
    // the switch is turned off.
    status(MihomoStatus::error);
    settle();
    EXPECT_EQ(m_power.sent, (std::vector { true }));
    m_sharing.set(false);
    settle();
    EXPECT_EQ(m_power.sent, (std::vector { true, false }));
}

TEST_F(PowerKeeperTest, ABurstDeliversOnlyTheLatestChange)
{
    // All three are started before the event loop runs again, so the false is overtaken by the
    // last true. Sent one by one they would give true, false, true.
    QCoro::Task<> first = m_keeper.setNeeded(true);
    QCoro::Task<> second = m_keeper.setNeeded(false);
    QCoro::Task<> third = m_keeper.setNeeded(true);
    // The last call is awaited first; the overtaken ones must still finish, or the next two lines
    // would hang.
    test::runTask(std::move(third));
    test::runTask(std::move(first));
    test::runTask(std::move(second));
    EXPECT_EQ(m_power.sent, (std::vector { true }));
}

TEST_F(PowerKeeperTest, AFailedDeliveryIsRetriedByTheNextCallAndLogged)
{
    m_power.fail = true;
    // A direct caller gets the error as an exception. A change that came in through follow() has
    // no caller to throw to, so its failure goes to the log, as the end of this test shows.
    EXPECT_THROW(test::runTask(m_keeper.setNeeded(true)), ChannelError);
    m_keeper.follow(m_state, m_sharing);
    settle();
    m_power.fail = false;
    // The failed true was not counted as delivered, so this one is sent.
    status(MihomoStatus::connecting);
    settle();
    EXPECT_EQ(m_power.sent, (std::vector { true }));
    // follow() applied "false" at once while "true" had failed: nothing to send for it, and no failure.
    EXPECT_TRUE(m_log.isEmpty());
    m_power.fail = true;
    status(MihomoStatus::disconnected);
    settle();
    EXPECT_EQ(m_log, QStringList { QStringLiteral("WARNING power Windows power request failed: 5") });
}

TEST_F(PowerKeeperTest, AfterDisposeOnlyFalseIsAskedFor)
{
    m_keeper.follow(m_state, m_sharing);
    status(MihomoStatus::connected);
    settle();
    // dispose() itself delivers the false that gives up the held request. A later true is ignored
    // without an error.
    test::runTask(m_keeper.dispose());
    EXPECT_EQ(m_power.sent, (std::vector { true, false }));
    status(MihomoStatus::connecting);
    test::runTask(m_keeper.setNeeded(true));
    settle();
    EXPECT_EQ(m_power.sent, (std::vector { true, false }));
}

TEST(NetworkPowerKeeper, NothingIsSentWhenTrueWasNeverDelivered)
{
    FakePower power;
    NetworkPowerKeeper keeper(power.send());
    // No true was delivered, so there is nothing to take back and dispose() sends no false.
    test::runTask(keeper.dispose());
    test::runTask(keeper.setNeeded(true));
    test::runTask(keeper.idle());
    EXPECT_TRUE(power.sent.empty());
}

} // namespace
} // namespace vesk
