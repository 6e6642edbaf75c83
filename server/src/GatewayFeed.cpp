/*
 * Turns database change notifications into per-merchant gateway messages. A dedicated libpq
 * connection LISTENs on kivo_changes, and both a socket notifier and a heartbeat timer drain the
 * notifications it queues. process() then merges each batch, reads the changed rows again through
 * the REST layer as the service role, and emits them together through messages(). A second
 * connection, m_read, serves every read and is reopened when it fails. Each successful keep-alive
 * query stores the database clock in m_lastAlive; after a lost connection, scheduleReconnect
 * retries with growing delays and the next successful connect replays changes since that clock.
 * start() must run first, since it creates the timers the rest relies on.
 */
#include "GatewayFeed.h"

#include "Http.h"
#include "RequestContext.h"
#include "RestService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QUuid>

Q_LOGGING_CATEGORY(lcFeed, "kivo.backend.gateway")

namespace kivo::backend {
namespace {

// The reconnect delay starts at kFirstDelayMs and doubles after each failed attempt, up to
// kLongestDelayMs: 250, 500, 1000, 2000, 4000, then 5000 ms, until a connect succeeds and resets
// it.
constexpr int kFirstDelayMs = 250;
constexpr int kLongestDelayMs = 5000;
// Interval of the heartbeat timer, which both probes the listening connection and drains
// notifications.
constexpr int kHeartbeatMs = 2000;

// QUuid::fromString also accepts the 38-character braced form, so the length check admits only the
// bare hyphenated form. The nil UUID and unparseable text both give a null QUuid and are rejected.
bool isUuid(const QString &text) { return !QUuid::fromString(text).isNull() && text.size() == 36; }

// What one batch of notifications asks for, in the order the changes first appeared.
struct Pending
{
    enum class Kind { Order, ServiceRequest, Table };
    struct Entry
    {
        Kind kind;
        QString id;
        QString merchantId;
        // Set once any notification for the entry was an INSERT; later UPDATEs in the same batch
        // do not clear it.
        bool inserted = false;
    };
    QList<Entry> entries;
    QHash<QString, qsizetype> index; // kind + id -> position

    // Returns the entry for kind and id, appending one the first time the pair is seen. The key
    // puts the kind's number first, e.g. "0:<id>" for an order, so one id under two kinds stays
    // two entries. A repeat keeps its first position and its first merchantId. The returned
    // reference points into entries and holds only until the next touch, which may append and
    // reallocate.
    Entry &touch(Kind kind, const QString &id, const QString &merchantId)
    {
        const QString key = QString::number(static_cast<int>(kind)) + u':' + id;
        auto it = index.constFind(key);
        if (it != index.constEnd())
            return entries[*it];
        index.insert(key, entries.size());
        entries.append({kind, id, merchantId, false});
        return entries.last();
    }
};

} // namespace

GatewayFeed::GatewayFeed(QString databaseUrl, CatalogSource catalog, QObject *parent)
    : QObject(parent)
    , m_databaseUrl(std::move(databaseUrl))
    , m_catalog(std::move(catalog))
{
    // Registered so messages() can carry these types across threads through queued connections.
    qRegisterMetaType<kivo::backend::GatewayMessage>();
    qRegisterMetaType<QList<kivo::backend::GatewayMessage>>();
}

GatewayFeed::~GatewayFeed()
{
    // Releases the raw listening PGconn, which nothing else frees; the timers are QObject children
    // and go with this object.
    dropConnection();
}

void GatewayFeed::start()
{
    m_stopped = false;
    // The timers are created only on the first start, so a start after stop reuses them;
    // connectNow and scheduleReconnect assume they exist.
    if (!m_reconnect) {
        m_reconnect = new QTimer(this);
        m_reconnect->setSingleShot(true);
        connect(m_reconnect, &QTimer::timeout, this, &GatewayFeed::connectNow);
        m_heartbeat = new QTimer(this);
        m_heartbeat->setInterval(kHeartbeatMs);
        connect(m_heartbeat, &QTimer::timeout, this, &GatewayFeed::heartbeat);
    }
    connectNow();
}

void GatewayFeed::stop()
{
    // Set before the connection is dropped, so a pending timer-driven connectNow returns at once.
    m_stopped = true;
    if (m_reconnect)
        m_reconnect->stop();
    if (m_heartbeat)
        m_heartbeat->stop();
    dropConnection();
}

void GatewayFeed::dropConnection()
{
    // The notifier is disabled before PQfinish closes the socket it watches, so it cannot fire on
    // a closed descriptor.
    if (m_notifier) {
        // This may run inside the notifier's own signal.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_listen) {
        PQfinish(m_listen);
        m_listen = nullptr;
    }
    // The read connection goes too, so after a reconnect catchUp and readRows open a fresh one.
    m_read.reset();
}

void GatewayFeed::connectNow()
{
    if (m_stopped)
        return;
    // Clears whatever a previous attempt left open before dialing again.
    dropConnection();
    m_listen = PQconnectdb(m_databaseUrl.toUtf8().constData());
    if (PQstatus(m_listen) != CONNECTION_OK) {
        qCWarning(lcFeed) << "cannot reach the database for the change feed:"
                          << QString::fromUtf8(PQerrorMessage(m_listen)).trimmed();
        scheduleReconnect();
        return;
    }
    // Discards server notices on this connection.
    PQsetNoticeProcessor(m_listen, [](void *, const char *) {}, nullptr);
    PGresult *r = PQexec(m_listen, "LISTEN kivo_changes");
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) {
        qCWarning(lcFeed) << "LISTEN failed:" << QString::fromUtf8(PQerrorMessage(m_listen)).trimmed();
        scheduleReconnect();
        return;
    }
    // Readiness of libpq's socket drives onReadable between heartbeats.
    m_notifier = new QSocketNotifier(PQsocket(m_listen), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &GatewayFeed::onReadable);
    // Only a connection that is fully listening resets the back-off.
    m_delayMs = kFirstDelayMs;
    m_heartbeat->start();
    qCInfo(lcFeed) << "listening for changes";
    emit listening();
    // catchUp must run before heartbeat: it reads m_lastAlive from the previous connection, and
    // the heartbeat's query overwrites it with the current clock.
    if (!m_caughtUp)
        catchUp();
    // The heartbeat also drains any notifications libpq has already buffered, which the socket
    // notifier would not report.
    heartbeat();
}

void GatewayFeed::scheduleReconnect()
{
    // With no recorded sign of life there is no point to replay from, so the feed counts as caught
    // up. Otherwise this becomes false and the next successful connect replays from m_lastAlive.
    m_caughtUp = m_lastAlive.isEmpty();
    dropConnection();
    // The connection is dropped even when stopped; only the retry is skipped.
    if (m_stopped)
        return;
    m_heartbeat->stop();
    m_reconnect->start(m_delayMs);
    // Doubling happens after the timer is armed, so this retry waits the current delay.
    m_delayMs = std::min(m_delayMs * 2, kLongestDelayMs);
}

void GatewayFeed::heartbeat()
{
    // After a drop there is no listening connection, so the probe is skipped and onReadable
    // returns at once.
    if (m_listen && !touchAlive()) {
        qCWarning(lcFeed) << "change feed connection lost; reconnecting";
        scheduleReconnect();
        return;
    }
    onReadable();
}

bool GatewayFeed::touchAlive()
{
    // A query on the listening connection notices a database that went away without a word, and its clock
    // marks how far the feed is known to be complete.
    PGresult *r = PQexec(m_listen, "select now()::text");
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    // A failure keeps the previous clock, so catch-up still starts from the last good point.
    if (ok)
        m_lastAlive = QByteArray(PQgetvalue(r, 0, 0));
    PQclear(r);
    // A result alone is not enough; the connection status must also still be OK.
    return ok && PQstatus(m_listen) == CONNECTION_OK;
}

void GatewayFeed::onReadable()
{
    if (!m_listen)
        return;
    // PQconsumeInput moves what the socket holds into libpq's notification queue; 0 means the read
    // failed.
    if (PQconsumeInput(m_listen) == 0 || PQstatus(m_listen) != CONNECTION_OK) {
        qCWarning(lcFeed) << "change feed connection lost; reconnecting";
        scheduleReconnect();
        return;
    }
    // Drains in rounds until a round finds no notification. Each round ends with a touchAlive
    // round trip, which proves the connection and pulls in notifications that arrived while the
    // batch was being processed. m_lastAlive therefore advances only after the batch before it was
    // handled.
    while (true) {
        QList<QByteArray> payloads;
        while (PGnotify *n = PQnotifies(m_listen)) {
            payloads.append(QByteArray(n->extra));
            PQfreemem(n);
        }
        if (payloads.isEmpty())
            return;
        process(payloads);
        // Notifications that arrive during this query are queued by libpq and taken on the next round.
        if (!touchAlive()) {
            qCWarning(lcFeed) << "change feed connection lost; reconnecting";
            scheduleReconnect();
            return;
        }
    }
}

// Shares m_read with readRows and reopens it when it is missing or broken.
void GatewayFeed::catchUp()
{
    if (!m_read || !m_read->isOk())
        m_read = std::make_unique<PgConnection>(m_databaseUrl);
    // The query replays rows of orders, service_requests and tables updated since the last sign of
    // life, and shapes them like notification payloads so process handles them the same way. If
    // that time is T, the cutoff is T−2 s: a row updated at T−1 s is included, and it is reported
    // as INSERT only if it was created after T. Table rows are always UPDATE.
    PgError error;
    // A margin before the last sign of life covers transactions that were committing around it.
    const auto rows = m_read->exec(
        "with since as (select $1::timestamptz - interval '2 seconds' as t) "
        "select json_build_object('table', 'orders', 'op', case when o.created_at > $1::timestamptz then 'INSERT' else 'UPDATE' end, "
        "                         'id', o.id, 'merchant_id', o.merchant_id)::text "
        "  from public.orders o, since s where o.updated_at >= s.t "
        "union all "
        "select json_build_object('table', 'service_requests', 'op', case when r.created_at > $1::timestamptz then 'INSERT' else 'UPDATE' end, "
        "                         'id', r.id, 'merchant_id', r.merchant_id)::text "
        "  from public.service_requests r, since s where r.updated_at >= s.t "
        "union all "
        "select json_build_object('table', 'tables', 'op', 'UPDATE', 'id', t.id, 'merchant_id', t.merchant_id)::text "
        "  from public.tables t, since s where t.updated_at >= s.t",
        {m_lastAlive}, error);
    // On failure m_caughtUp stays false and nothing is replayed.
    if (error.isSet()) {
        qCWarning(lcFeed) << "catching up after a reconnect failed:" << error.message;
        return;
    }
    // Set before processing, so rows that fail to read back do not cause another catch-up.
    m_caughtUp = true;
    QList<QByteArray> payloads;
    for (int i = 0; i < rows.rows(); ++i)
        payloads.append(rows.bytes(i, 0));
    qCInfo(lcFeed) << "caught up on" << payloads.size() << "changes made while the feed was down";
    if (!payloads.isEmpty())
        process(payloads);
}

// Reads through RestService::handle as the service role with select=* and id=in.(a,b,…), so
// records have the REST shape. Every caller here passes only ids that passed isUuid. Returns an
// empty map for no ids or no catalog.
QHash<QString, QJsonObject> GatewayFeed::readRows(const QString &table, const QStringList &ids)
{
    QHash<QString, QJsonObject> out;
    if (ids.isEmpty())
        return out;
    const auto catalog = m_catalog();
    if (!catalog)
        return out;
    // Two attempts are made: a broken or failing m_read is discarded and reopened for the second.
    // If both fail the map is empty, and the caller drops those changes.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_read || !m_read->isOk())
            m_read = std::make_unique<PgConnection>(m_databaseUrl);
        // If reopening failed, this attempt is spent without sending a request.
        if (!m_read->isOk())
            continue;
        HttpRequest request;
        request.method = "GET";
        request.path = QStringLiteral("/rest/v1/") + table;
        request.query.addQueryItem(QStringLiteral("select"), QStringLiteral("*"));
        request.query.addQueryItem(QStringLiteral("id"), QStringLiteral("in.(%1)").arg(ids.join(u',')));
        RequestContext ctx;
        ctx.role = QStringLiteral("service_role");
        ctx.claimsJson = QByteArrayLiteral("{\"role\":\"service_role\"}");
        const HttpResponse response = RestService::handle(*m_read, *catalog, ctx, request, table);
        if (response.status != 200) {
            qCWarning(lcFeed).noquote() << "reading" << table << "failed:" << response.status << response.body;
            m_read.reset();
            continue;
        }
        for (const auto &row : QJsonDocument::fromJson(response.body).array()) {
            const QJsonObject object = row.toObject();
            // Rows are keyed by their id field; ids missing from the answer are simply absent from
            // the map.
            out.insert(object.value(QStringLiteral("id")).toString(), object);
        }
        return out;
    }
    return out;
}

// Works in three steps: merge the payloads into Pending entries, read the rows back once per
// table, then build one message for each entry whose row was readable and emit them all together.
void GatewayFeed::process(const QList<QByteArray> &payloads)
{
    Pending pending;
    QHash<QString, QString> sessionMerchant; // table_sessions id -> merchant
    QStringList sessionIds;
    for (const auto &payload : payloads) {
        // A payload that is not a JSON object yields an empty object, whose empty id fails isUuid
        // below.
        const QJsonObject n = QJsonDocument::fromJson(payload).object();
        const QString table = n.value(QStringLiteral("table")).toString();
        const bool insert = n.value(QStringLiteral("op")).toString() == QStringLiteral("INSERT");
        const QString id = n.value(QStringLiteral("id")).toString();
        const QString merchant = n.value(QStringLiteral("merchant_id")).toString();
        if (!isUuid(id) || !isUuid(merchant))
            continue;
        if (table == QStringLiteral("orders")) {
            auto &e = pending.touch(Pending::Kind::Order, id, merchant);
            e.inserted = e.inserted || insert;
        } else if (table == QStringLiteral("order_items")) {
            // An item change becomes an update of its order, found by order_id; it never marks the
            // order as inserted.
            const QString orderId = n.value(QStringLiteral("order_id")).toString();
            if (isUuid(orderId))
                pending.touch(Pending::Kind::Order, orderId, merchant);
        } else if (table == QStringLiteral("service_requests")) {
            auto &e = pending.touch(Pending::Kind::ServiceRequest, id, merchant);
            e.inserted = e.inserted || insert;
        } else if (table == QStringLiteral("tables")) {
            pending.touch(Pending::Kind::Table, id, merchant);
        } else if (table == QStringLiteral("table_sessions")) {
            // Each session id is kept once, in first-seen order; the last notification's merchant
            // wins.
            if (!sessionMerchant.contains(id))
                sessionIds.append(id);
            sessionMerchant.insert(id, merchant);
        }
    }
    // A session change is a change of its table.
    if (!sessionIds.isEmpty()) {
        // Sessions are read only to learn their table_id. A session whose row is unreadable or
        // lacks a valid table_id adds nothing. Otherwise its table is credited to the merchant
        // named in the notification.
        const auto sessions = readRows(QStringLiteral("table_sessions"), sessionIds);
        for (const auto &id : sessionIds) {
            const QString tableId = sessions.value(id).value(QStringLiteral("table_id")).toString();
            if (isUuid(tableId))
                pending.touch(Pending::Kind::Table, tableId, sessionMerchant.value(id));
        }
    }

    // Ids are grouped by kind so each table is read once.
    QStringList orderIds, requestIds, tableIds;
    for (const auto &e : pending.entries) {
        switch (e.kind) {
        case Pending::Kind::Order: orderIds.append(e.id); break;
        case Pending::Kind::ServiceRequest: requestIds.append(e.id); break;
        case Pending::Kind::Table: tableIds.append(e.id); break;
        }
    }
    const auto orders = readRows(QStringLiteral("orders"), orderIds);
    const auto requests = readRows(QStringLiteral("service_requests"), requestIds);
    const auto tables = readRows(QStringLiteral("tables"), tableIds);

    QList<GatewayMessage> batch;
    // Messages follow the order in which each entry first appeared.
    for (const auto &e : pending.entries) {
        QJsonObject message;
        QJsonObject record;
        switch (e.kind) {
        case Pending::Kind::Order:
            record = orders.value(e.id);
            message.insert(QStringLiteral("type"), e.inserted ? QStringLiteral("ORDER_NEW") : QStringLiteral("ORDER_UPDATED"));
            break;
        case Pending::Kind::ServiceRequest:
            record = requests.value(e.id);
            message.insert(QStringLiteral("type"), QStringLiteral("SERVICE_REQUEST"));
            // Service requests carry the insert/update distinction in event_type rather than in
            // type.
            message.insert(QStringLiteral("event_type"), e.inserted ? QStringLiteral("INSERT") : QStringLiteral("UPDATE"));
            break;
        case Pending::Kind::Table:
            record = tables.value(e.id);
            message.insert(QStringLiteral("type"), QStringLiteral("TABLE_STATUS_CHANGED"));
            break;
        }
        // A row that could not be read is not pushed half-known; the row's own merchant decides who hears it.
        const QString owner = record.value(QStringLiteral("merchant_id")).toString();
        // A row deleted before the reread comes back empty, so it yields no message.
        if (record.isEmpty() || owner != e.merchantId) {
            qCWarning(lcFeed) << "change not pushed, row unreadable:" << message.value(QStringLiteral("type")).toString() << e.id;
            continue;
        }
        message.insert(QStringLiteral("record"), record);
        // The text is compact JSON such as {"type":"TABLE_STATUS_CHANGED","record":{…}}, addressed
        // to the row's own merchant.
        batch.append({owner, message.value(QStringLiteral("type")).toString(),
                      QJsonDocument(message).toJson(QJsonDocument::Compact)});
    }
    // One signal per batch, none for an empty batch.
    if (!batch.isEmpty())
        emit messages(batch);
}

} // namespace kivo::backend
