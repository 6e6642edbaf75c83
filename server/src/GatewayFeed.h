#pragma once

#include "Catalog.h"
#include "Pg.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace kivo::backend {

// One message for the sockets of one merchant, already serialised.
struct GatewayMessage
{
    QString merchantId;
    QString type;
    QByteArray text;
};

// Lives on its own thread: LISTENs on kivo_changes, reads each changed row as REST returns it, and hands
// ready messages to the main thread. Reconnects (and LISTENs again) when the database goes away.
class GatewayFeed : public QObject
{
    Q_OBJECT

public:
    using CatalogSource = std::function<std::shared_ptr<const Catalog>()>;

    GatewayFeed(QString databaseUrl, CatalogSource catalog, QObject *parent = nullptr);
    ~GatewayFeed() override;

public slots:
    void start();
    void stop();

signals:
    void messages(const QList<kivo::backend::GatewayMessage> &batch);
    void listening();

private:
    void connectNow();
    void scheduleReconnect();
    void dropConnection();
    void onReadable();
    void heartbeat();
    [[nodiscard]] bool touchAlive();
    void process(const QList<QByteArray> &payloads);
    // After a reconnect: what changed since the feed last knew the database alive, as if notified.
    void catchUp();
    // Rows of `table` with those ids as REST returns them, by id; empty on failure.
    QHash<QString, QJsonObject> readRows(const QString &table, const QStringList &ids);

    QString m_databaseUrl;
    CatalogSource m_catalog;
    PGconn *m_listen = nullptr;
    std::unique_ptr<PgConnection> m_read;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_reconnect = nullptr;
    QTimer *m_heartbeat = nullptr;
    QByteArray m_lastAlive; // the database's clock at the last sign of life, as text
    bool m_caughtUp = true;
    int m_delayMs = 250;
    bool m_stopped = false;
};

} // namespace kivo::backend

Q_DECLARE_METATYPE(kivo::backend::GatewayMessage)
