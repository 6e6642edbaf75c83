/*
 * Checks ResyncTriggers over a real LocalStore and SyncEngine, with a FakeRemote and a
 * ManualClock. init gives each test a new store file and engine. The merchant lambda reads
 * m_merchant, so clearing it turns every trigger into a no-op. Focus, visibility, network return
 * and gateway connection all make the engine replay its queue and post view invalidations through
 * Events. The down-sync pass is throttled by the manual clock. The last test checks the error
 * toast for a refused order.
 */
#include "boot/ResyncTriggers.h"
#include "client/NetworkStatus.h"
#include "controls/Toasts.h"
#include "events/Events.h"
#include "i18n/I18n.h"
#include "kivo/Clock.h"
#include "store/LocalStore.h"
#include "store/SyncEngine.h"

#include "FakeRemote.h"
#include "MemoryLocalSettings.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;
using kivo::testing::FakeRemote;

namespace {
const QString kMerchant = QStringLiteral("m1");
}

class TestResync : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_files = 0;
    std::shared_ptr<ManualClock> m_clock;
    std::unique_ptr<LocalStore> m_store;
    std::unique_ptr<FakeRemote> m_remote;
    std::unique_ptr<sync::SyncEngine> m_engine;
    QString m_merchant;

    // Runs until the engine has neither a pass nor a replay going.
    void settle()
    {
        QTRY_VERIFY(!m_engine->isPassRunning() && !m_engine->isReplayRunning());
        QTest::qWait(5);
        QTRY_VERIFY(!m_engine->isPassRunning() && !m_engine->isReplayRunning());
    }

    // Each down-sync pass queries the orders table, so this counts passes.
    [[nodiscard]] int orderFetches() const { return int(m_remote->queriesOf(QStringLiteral("orders")).size()); }

private slots:
    void init()
    {
        m_clock = std::make_shared<ManualClock>();
        m_store = std::make_unique<LocalStore>(m_dir.filePath(QStringLiteral("s%1.sqlite").arg(++m_files)));
        QVERIFY(m_store->open().ok);
        m_remote = std::make_unique<FakeRemote>();
        m_engine = std::make_unique<sync::SyncEngine>(*m_store, *m_remote, m_clock);
        m_merchant = kMerchant;
    }

    // The engine holds a reference to the store and is destroyed first.
    void cleanup()
    {
        m_engine.reset();
        m_store.reset();
    }

    // Each trigger replays the queue and invalidates every view; the 60-second throttle keeps the
    // second down-sync from running.
    void focusTwiceReplaysTwiceButSyncsOnce()
    {
        ResyncTriggers triggers(*m_engine, Events::instance(), [this] { return m_merchant; });
        QSignalSpy events(&Events::instance(), &Events::event);

        // The count of calls is taken only after the first queued call has settled, so the final
        // +1 is the second call, sent on the second focus.
        QVERIFY(m_engine->queueRpcCall(QStringLiteral("update_order_status_safe"), { { QStringLiteral("p_order_id"), QStringLiteral("o1") } }).ok());
        settle();
        const int callsBefore = int(m_remote->calls.size());

        triggers.onFocus();
        settle();
        QVERIFY(m_engine->queueRpcCall(QStringLiteral("update_order_status_safe"), { { QStringLiteral("p_order_id"), QStringLiteral("o2") } }).ok());
        settle();
        // Thirty seconds keeps the second focus inside the throttle window, so orderFetches stays
        // at 1.
        m_clock->advance(std::chrono::seconds(30));
        triggers.onFocus();
        settle();

        QCOMPARE(triggers.runs(), 2);
        QCOMPARE(orderFetches(), 1);
        QCOMPARE(int(m_remote->calls.size()), callsBefore + 1);
        QStringList names;
        for (const QList<QVariant> &event : events)
            names << event.at(0).toString();
        // Every view twice, and the loaded views once more after the one pass that ran.
        const QStringList loaded { events::kOrders, events::kTables, events::kHomeStats };
        // For example, the orders view gets three invalidations and a view that is not loaded gets
        // two.
        for (const QString &key : events::viewKeys())
            QCOMPARE(names.count(events::invalidation(key)), loaded.contains(key) ? 3 : 2);
    }

    // With an empty merchant, none of the three triggers runs, queries the remote or posts an
    // event.
    void nothingRunsWithoutAMerchant()
    {
        m_merchant.clear();
        ResyncTriggers triggers(*m_engine, Events::instance(), [this] { return m_merchant; });
        QSignalSpy events(&Events::instance(), &Events::event);
        triggers.onFocus();
        triggers.onVisible();
        triggers.onNetworkRestored();
        settle();
        QCOMPARE(triggers.runs(), 0);
        QVERIFY(m_remote->queries.isEmpty());
        QCOMPARE(events.count(), 0);
    }

    // Calls queued while the backend was unreachable go out when it answers again, without a click.
    void networkReturnReplaysTheQueue()
    {
        // watchNetwork lets a change of NetworkStatus act as a trigger. The fake remote and the
        // system report are both taken offline, so the queued cancel cannot go out early.
        NetworkStatus network;
        ResyncTriggers triggers(*m_engine, Events::instance(), [this] { return m_merchant; });
        triggers.watchNetwork(network);

        network.setSystemReachable(false);
        QVERIFY(!network.isOnline());
        m_remote->online = false;
        QVERIFY(m_engine->queueRpcCall(QStringLiteral("cancel_order"), { { QStringLiteral("p_order_id"), QStringLiteral("o1") } }).ok());
        settle();
        QVERIFY(m_remote->calls.isEmpty());

        // The remote is put back online before reachability returns, so the replay that the
        // restored network starts succeeds.
        m_remote->online = true;
        network.setSystemReachable(true);
        settle();
        QCOMPARE(int(m_remote->calls.size()), 1);
        QCOMPARE(m_remote->calls.first().first, QStringLiteral("cancel_order"));
        QCOMPARE(m_engine->queue().pending().value.size(), 0);
    }

    // The gateway trigger replays the queue without any NetworkStatus being watched.
    void gatewayConnectedReplays()
    {
        ResyncTriggers triggers(*m_engine, Events::instance(), [this] { return m_merchant; });
        m_remote->online = false;
        QVERIFY(m_engine->queueRpcCall(QStringLiteral("cancel_order"), { { QStringLiteral("p_order_id"), QStringLiteral("o1") } }).ok());
        settle();
        m_remote->online = true;
        triggers.onGatewayConnected();
        settle();
        QCOMPARE(int(m_remote->calls.size()), 1);
    }

    // The toast and I18n singletons are installed for this test only and reset to null at the end,
    // so no later test sees these objects after they are destroyed.
    void refusalToastNamesTheOrder()
    {
        auto toasts = std::make_unique<Toasts>(m_clock);
        Toasts::setInstance(toasts.get());
        auto i18n = std::make_unique<I18n>(std::make_shared<kivo::test::MemoryLocalSettings>());
        I18n::setInstance(i18n.get());

        showRefusalToast(QStringLiteral("A-0042"), QStringLiteral("0b1c2d3e-aaaa"), QStringLiteral("Invalid transition"));
        QCOMPARE(toasts->items().size(), 1);
        const QVariantMap toast = toasts->items().first().toMap();
        QCOMPARE(toast.value(QStringLiteral("type")).toString(), QStringLiteral("error"));
        // The message must contain the order number and the refusal reason. Nothing is checked
        // about the second argument.
        const QString message = toast.value(QStringLiteral("message")).toString();
        QVERIFY2(message.contains(QStringLiteral("A-0042")) && message.contains(QStringLiteral("Invalid transition")),
            qPrintable(message));

        Toasts::setInstance(nullptr);
        I18n::setInstance(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestResync)
#include "tst_resync.moc"
