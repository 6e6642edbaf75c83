#include "MemoryLocalSettings.h"
#include "ScriptedHttpServer.h"
#include "auth/RegionSelectorController.h"
#include "boot/OfflineReadyGate.h"
#include "config/DeploymentConfig.h"
#include "config/Regions.h"
#include "boot/Boot.h"
#include "settings/FileLocalSettings.h"
#include "settings/LocalSettings.h"

#include <QCoroTask>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;
using kivo::testing::ScriptedHttpServer;

namespace {
// Returns the full path so the result can go straight into a candidate list. The data reaches disk
// when the QFile is destroyed at the end of the call.
QString writeFile(QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile file(dir.filePath(name));
    file.open(QIODevice::WriteOnly);
    file.write(content);
    return file.fileName();
}
// Awaits the gate and then sets the flag, so a test can tell whether wait() has resumed without
// blocking on it. The flag must outlive the task.
QCoro::Task<> waitForGate(OfflineReadyGate *gate, bool *done)
{
    co_await gate->wait();
    *done = true;
}
} // namespace

class TestCoreConfig : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives a JSON file and the six values expected afterwards, in the order named in the
    // column comment. Keys that are absent keep the builtin default, and webSocketUrl defaults to
    // empty.
    void mergesFieldByField_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("expected"); // url, anonKey, name, frontUrl, merchantUrl, webSocketUrl
        const DeploymentConfig d = DeploymentConfig::builtinDefaults();
        QTest::newRow("only url and key keep the other four")
            << QByteArray("{\"url\":\"https://eu.example.com\",\"anonKey\":\"k1\"}")
            << QStringList{"https://eu.example.com", "k1", d.name, d.frontUrl, d.merchantUrl, QString()};
        QTest::newRow("every field")
            << QByteArray("{\"url\":\"u\",\"anonKey\":\"k\",\"name\":\"n\",\"frontUrl\":\"f\",\"merchantUrl\":\"m\",\"webSocketUrl\":\"w\"}")
            << QStringList{"u", "k", "n", "f", "m", "w"};
        // A number for url and null for name are both passed over, so those fields keep their
        // defaults while the string anonKey is taken.
        QTest::newRow("non-text values are ignored")
            << QByteArray("{\"url\":42,\"anonKey\":\"k\",\"name\":null}")
            << QStringList{d.url, "k", d.name, d.frontUrl, d.merchantUrl, QString()};
    }
    void mergesFieldByField()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        // A single candidate, so whatever it holds is merged over the builtin defaults.
        const LoadedConfig loaded = loadDeploymentConfig({writeFile(dir, "kivo-config.json", file)});
        const DeploymentConfig &c = loaded.config;
        QCOMPARE((QStringList{c.url, c.anonKey, c.name, c.frontUrl, c.merchantUrl, c.webSocketUrl}), expected);
    }

    void builtinGatewayIsEmpty()
    {
        QCOMPARE(DeploymentConfig::builtinDefaults().webSocketUrl, QString());
    }

    // Every trailing slash is stripped, not just one: "…/ws///" becomes "…/ws".
    void gatewayAddressLosesTrailingSlashes()
    {
        DeploymentConfig config;
        config.webSocketUrl = QStringLiteral("wss://gw.example.com/ws///");
        QCOMPARE(config.gatewayUrl(), QStringLiteral("wss://gw.example.com/ws"));
    }

    // The malformed file is the first candidate, and loading stops there instead of falling
    // through to second.json. As a result url stays at the builtin value and path names the broken
    // file. The defaults still lack an anon key, so that warning is expected too. The
    // unreadable-file warning must name the native path exactly once in loaded.warnings.
    void malformedFileIsReportedOnceAndDefaultsApply()
    {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "kivo-config.json", "{ url: broken");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Deployment configuration .*kivo-config.json is unreadable")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Missing Supabase anon key")));
        const LoadedConfig loaded = loadDeploymentConfig({path, writeFile(dir, "second.json", "{\"url\":\"x\"}")});
        QCOMPARE(loaded.config.url, DeploymentConfig::builtinDefaults().url);
        QCOMPARE(loaded.path, path);
        const auto mentions = loaded.warnings.filter(QDir::toNativeSeparators(path));
        QCOMPARE(mentions.size(), 1);
    }

    // Empty strings count as missing and produce both warnings. Unlike the non-text values above,
    // the empty url is kept rather than replaced by the default.
    void missingAddressAndKeyAreWarned()
    {
        QTemporaryDir dir;
        QTest::ignoreMessage(QtWarningMsg, "Missing Supabase URL (check index.html __TAVISK_CONFIG__ or .env.local)");
        QTest::ignoreMessage(QtWarningMsg, "Missing Supabase anon key (check index.html __TAVISK_CONFIG__ or .env.local)");
        const LoadedConfig loaded = loadDeploymentConfig({writeFile(dir, "c.json", "{\"url\":\"\",\"anonKey\":\"\"}")});
        QCOMPARE(loaded.warnings.size(), 2);
        QCOMPARE(loaded.config.url, QString());
    }

    // A missing file is skipped, and the first file that exists wins outright: B's key is never
    // read.
    void firstExistingCandidateWins()
    {
        QTemporaryDir dir;
        const LoadedConfig loaded = loadDeploymentConfig(
            {dir.filePath("absent.json"), writeFile(dir, "a.json", "{\"anonKey\":\"A\"}"), writeFile(dir, "b.json", "{\"anonKey\":\"B\"}")});
        QCOMPARE(loaded.config.anonKey, QStringLiteral("A"));
    }

    // The origin is scheme, host and port with the path dropped, so ":8443/app/" yields ":8443".
    // An empty merchantUrl falls back to the fixed custom-scheme origin.
    void appOriginComesFromTheMerchantAddress()
    {
        DeploymentConfig config;
        config.merchantUrl = QStringLiteral("https://merchant.example.com:8443/app/");
        QCOMPARE(config.appOrigin(), QStringLiteral("https://merchant.example.com:8443"));
        config.merchantUrl.clear();
        QCOMPARE(config.appOrigin(), QStringLiteral("kivo-merchant://app"));
    }

    // Stored codes are trimmed and lower-cased, and any code outside na, eu, as and ot becomes
    // "na". Writing through regions::store applies the same normalisation, so " EU " is saved as
    // "eu".
    void regionCodesNormalise_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        QTest::newRow("padded upper case") << " EU " << "eu";
        QTest::newRow("unknown") << "xx" << "na";
        QTest::newRow("empty") << "" << "na";
        QTest::newRow("asia") << "As" << "as";
        QTest::newRow("other") << "ot" << "ot";
    }
    void regionCodesNormalise()
    {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        kivo::test::MemoryLocalSettings store;
        store.setValue(regions::kStorageKey, stored);
        QCOMPARE(regions::readStored(store), expected);
        regions::store(store, stored);
        QCOMPARE(store.value(regions::kStorageKey).value_or(QString()), expected);
    }

    void nothingStoredReadsAsNorthAmerica()
    {
        kivo::test::MemoryLocalSettings store;
        QCOMPARE(regions::readStored(store), QStringLiteral("na"));
    }

    // The result always has the four builtin regions in builtin order: na, eu, as, ot. Directory
    // names are trimmed and replace labels. Blank names or descriptions keep the builtin text, and
    // unknown keys such as "zz" add nothing.
    void directoryRelabelsButKeepsBlankNames()
    {
        const QJsonObject directory = QJsonDocument::fromJson(
            "{\"eu\":{\"name\":\"  Europe (Frankfurt) \",\"description\":\"   \"},\"as\":{\"name\":\"   \"},\"zz\":{\"name\":\"Mars\"}}").object();
        const QList<Region> list = regions::relabelled(directory);
        QCOMPARE(list.size(), 4);
        QCOMPARE(list[0], regions::builtin()[0]);
        QCOMPARE(list[1].label, QStringLiteral("Europe (Frankfurt)"));
        QCOMPARE(list[1].description, regions::builtin()[1].description);
        QCOMPARE(list[2].label, QStringLiteral("Asia"));
        QCOMPARE(list[3].value, QStringLiteral("ot"));
    }

    // A 200 response relabels the regions. A 503 produces an error text that includes the status
    // code.
    void directoryFetch_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("relabelled") << 200 << QByteArray("{\"na\":{\"name\":\"Americas\"}}") << QString();
        QTest::newRow("server error") << 503 << QByteArray("{}") << QStringLiteral("Failed to fetch region config: 503");
    }
    void directoryFetch()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        ScriptedHttpServer server;
        server.on("GET", "/regions.json", [&](const ScriptedHttpServer::Request &) {
            ScriptedHttpServer::Response response;
            response.status = status;
            response.body = body;
            return response;
        });
        QNetworkAccessManager network;
        kivo::test::MemoryLocalSettings store;
        store.setValue(regions::kStorageKey, QStringLiteral("EU"));
        RegionSelectorController selector;
        selector.setStore(&store);
        selector.setNetwork(&network);
        selector.setDirectoryAddress(QUrl(server.baseUrl() + QStringLiteral("/regions.json")));
        QSignalSpy relabelled(&selector, &RegionSelectorController::regionsChanged);
        // The stored "EU" is read and normalised during start(), before any reply arrives, so
        // selected() is already "eu".
        selector.start();
        QCOMPARE(selector.selected(), QStringLiteral("eu"));
        QTRY_COMPARE(server.requests().size(), 1);
        if (error.isEmpty()) {
            QTRY_COMPARE(relabelled.size(), 1);
            QCOMPARE(selector.regions().first().label, QStringLiteral("Americas"));
        } else {
            // On failure no signal is expected, so the test waits briefly to give a stray
            // regionsChanged time to arrive, then confirms the builtin list is untouched.
            QTest::qWait(50);
            QCOMPARE(relabelled.size(), 0);
            QCOMPARE(selector.regions(), regions::builtin());
        }

        // Exercises RegionDirectoryFetch on its own against the same scripted reply. Exactly one
        // of failed or fetched must fire, and failed carries the error text.
        RegionDirectoryFetch fetch(&network, QUrl(server.baseUrl() + QStringLiteral("/regions.json")));
        QSignalSpy failed(&fetch, &RegionDirectoryFetch::failed);
        QSignalSpy fetched(&fetch, &RegionDirectoryFetch::fetched);
        fetch.start();
        QTRY_COMPARE(failed.size() + fetched.size(), 1);
        if (!error.isEmpty())
            QCOMPARE(failed.first().first().toString(), error);
    }

    void closingTheScreenCancelsTheFetch()
    {
        // A server that accepts and never answers.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QNetworkAccessManager network;
        kivo::test::MemoryLocalSettings store;
        auto *selector = new RegionSelectorController;
        selector->setStore(&store);
        selector->setNetwork(&network);
        selector->setDirectoryAddress(QUrl(QStringLiteral("http://127.0.0.1:%1/regions.json").arg(silent.serverPort())));
        selector->start();
        // Bytes on the socket show the request is in flight. Deleting the controller must then
        // abort it, so the server side sees the connection close.
        QTRY_VERIFY(silent.hasPendingConnections());
        QTcpSocket *socket = silent.nextPendingConnection();
        QTRY_VERIFY(socket->bytesAvailable() > 0);
        delete selector;
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    }

    // start() is never called, so no fetch happens. select() writes to the store immediately, and
    // an empty code is normalised to "na" both in selected() and in the store.
    void selectionIsStoredAtOnce()
    {
        kivo::test::MemoryLocalSettings store;
        RegionSelectorController selector;
        selector.setStore(&store);
        selector.setDirectoryAddress(QUrl());
        selector.select(QStringLiteral("as"));
        QCOMPARE(store.value(regions::kStorageKey).value_or(QString()), QStringLiteral("as"));
        selector.select(QString());
        QCOMPARE(selector.selected(), QStringLiteral("na"));
        QCOMPARE(store.value(regions::kStorageKey).value_or(QString()), QStringLiteral("na"));
    }

    void fileSettingsSurviveARestartAndStayPrivate()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state/local-state.json"));
        {
            // The inner scope destroys this instance before the reopen, so the values checked
            // below must come from the file on disk.
            FileLocalSettings settings(path);
            QVERIFY(settings.setValue(QStringLiteral("desktop:order_cart:v1"), QStringLiteral("[1,2]")));
            QVERIFY(settings.setValue(QStringLiteral("m_kivo_sb_auth_token"), QStringLiteral("{\"refresh_token\":\"r\"}")));
            settings.remove(QStringLiteral("desktop:order_cart:v1"));
        }
        FileLocalSettings reopened(path);
        QCOMPARE(reopened.value(QStringLiteral("m_kivo_sb_auth_token")).value_or(QString()), QStringLiteral("{\"refresh_token\":\"r\"}"));
        QVERIFY(!reopened.value(QStringLiteral("desktop:order_cart:v1")));
        // The file must grant no group-read, other-read or other-write permission.
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
    }

    void failureHooksPrefixCriticalMessages()
    {
        // The handler lambda has no captures, so its messages are collected in a static list,
        // cleared first in case the test runs again.
        static QStringList seen;
        seen.clear();
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
            seen.append(message);
        });
        // The expected list shows the hooks forward to the handler installed before them. Critical
        // messages gain the "[window.error] " prefix, while warnings pass through unchanged.
        boot::installFailureHooks();
        qCritical("script blew up");
        qWarning("plain warning");
        // The previous handler is restored before comparing, so a failed comparison does not leave
        // this capturing handler installed.
        qInstallMessageHandler(previous);
        QCOMPARE(seen, (QStringList{QStringLiteral("[window.error] script blew up"), QStringLiteral("plain warning")}));
    }

    // Once the timer opens the gate it stays open. A later open() emits nothing further, leaves
    // timedOut set and does not record its error.
    void gateOpensOnTimeoutAndStaysSo()
    {
        OfflineReadyGate gate;
        QSignalSpy opened(&gate, &OfflineReadyGate::offlineReady);
        gate.startTimer(std::chrono::milliseconds(20));
        QVERIFY(!gate.isReady());
        QTRY_COMPARE(opened.size(), 1);
        QVERIFY(gate.isReady());
        QVERIFY(gate.timedOut());
        gate.open(false, QStringLiteral("late sync error"));
        QCOMPARE(opened.size(), 1);
        QVERIFY(gate.timedOut());
        QCOMPARE(gate.error(), QString());
    }

    // open() before the deadline stops the timer, so waiting past 30 ms produces no second signal
    // and timedOut stays false.
    void gateOpenedBySyncStopsTheTimer()
    {
        OfflineReadyGate gate;
        QSignalSpy opened(&gate, &OfflineReadyGate::offlineReady);
        gate.startTimer(std::chrono::milliseconds(30));
        gate.open();
        QVERIFY(!gate.timerActive());
        QTest::qWait(60);
        QCOMPARE(opened.size(), 1);
        QVERIFY(!gate.timedOut());
        QCoro::waitFor(gate.wait()); // already open: completes at once
    }

    void gateWaitCompletesWhenOpened()
    {
        OfflineReadyGate gate;
        bool done = false;
        // The coroutine suspends in wait() because the gate is still closed, so done is false
        // here.
        QCoro::Task<> task = waitForGate(&gate, &done);
        QVERIFY(!done);
        // The zero-delay timer only runs once waitFor spins the event loop. It opens the gate with
        // an error, which resumes the task and stores "boom".
        QTimer::singleShot(0, &gate, [&gate] { gate.open(false, QStringLiteral("boom")); });
        QCoro::waitFor(std::move(task));
        QVERIFY(done);
        QCOMPARE(gate.error(), QStringLiteral("boom"));
    }
};

// No GUI objects are needed, so the guiless test main is enough.
QTEST_GUILESS_MAIN(TestCoreConfig)
#include "tst_core_config.moc"
