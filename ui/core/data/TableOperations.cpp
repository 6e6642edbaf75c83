/*
 * Reads the floor's tables from the local store and adds their open sessions from the backend, and
 * gathers the home screen's counts from the backend. getTables filters and sorts locally before
 * one batched session read, so the backend is asked only for sessions that a listed table points
 * at. getHomeStats runs four reads in sequence, each filling one count in a zero-initialised
 * object, and stops early once a read gets no answer at all. Both coroutines guard `this` with a
 * QPointer across every await and return an empty or partial result if the service was destroyed
 * meanwhile.
 */
#include "data/DataService.h"

#include "format/TimeFormat.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"

#include <kivo/Clock.h>
#include <kivo/Json.h>

#include <QHash>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcTables, "kivo.tables")

const QString kAvailable = QStringLiteral("AVAILABLE");

// A table counts as inactive only when `is_active` is an explicit false; a missing or non-boolean
// flag keeps it listed.
bool isInactive(const QJsonObject &table)
{
    const QJsonValue active = table.value(QStringLiteral("is_active"));
    return active.isBool() && !active.toBool();
}

QString statusOf(const QJsonObject &table)
{
    // A missing or empty status reads as AVAILABLE, so a row without a status shows as free.
    const QString status = json::toText(table.value(QStringLiteral("status")));
    return status.isEmpty() ? kAvailable : status;
}

// A request that got no answer at all: the network is gone, so the remaining reads would fail too.
bool unanswered(const BackendResult &result)
{
    // Status zero in the error is taken as no answer at all; a server error with a real status
    // still lets the later reads go on.
    return result.error && result.error->status == 0;
}
} // namespace

QCoro::Task<QList<QJsonObject>> DataService::getTables(QString merchantId, bool includeInactive)
{
    // Without a merchant or a local store there is nothing to query, so the floor gets an empty
    // list rather than an error.
    if (merchantId.isEmpty() || !m_localStore)
        co_return QList<QJsonObject>();
    StoreQuery query { store::kPosTables, {}, {}, false, -1, 0 };
    query.equal(QStringLiteral("merchant_id"), merchantId);
    const auto rows = m_localStore->query(query);
    // A store failure is logged and yields an empty list, which callers cannot tell apart from a
    // merchant with no tables.
    if (!rows.ok()) {
        qCWarning(lcTables).noquote() << "getTables failed:" << rows.error;
        co_return QList<QJsonObject>();
    }

    QList<QJsonObject> tables;
    tables.reserve(rows.value.size());
    for (const QJsonObject &table : rows.value) {
        if (includeInactive || !isInactive(table))
            tables.append(table);
    }
    // Text order, as the floor has always listed them: "10" before "2".
    std::stable_sort(tables.begin(), tables.end(), [](const QJsonObject &a, const QJsonObject &b) {
        // Compared as text, so "10" < "2" < "A1"; stable_sort keeps the store's order for tables
        // with equal numbers.
        return json::toText(a.value(QStringLiteral("table_number")))
            < json::toText(b.value(QStringLiteral("table_number")));
    });

    // Distinct session ids in table order; a session shared by several tables is asked for once.
    QStringList sessionIds;
    for (const QJsonObject &table : std::as_const(tables)) {
        const QString sessionId = json::toText(table.value(QStringLiteral("current_session_id")));
        if (!sessionId.isEmpty() && !sessionIds.contains(sessionId))
            sessionIds.append(sessionId);
    }

    QHash<QString, QJsonObject> sessions;
    if (!sessionIds.isEmpty()) {
        QPointer<DataService> self(this);
        // One read for all listed sessions, fetching only the id and start time.
        const BackendResult read = co_await m_client.from(QStringLiteral("table_sessions"))
                                       .select(QStringLiteral("id, started_at"))
                                       .in(QStringLiteral("id"), QJsonArray::fromStringList(sessionIds))
                                       .execute();
        // The service may have been destroyed during the await; it then returns at once without
        // touching any member.
        if (!self)
            co_return QList<QJsonObject>();
        // A failed session read is only logged: the tables are still returned, just without
        // `session`.
        if (read.error)
            qCWarning(lcTables).noquote() << "Table sessions not read:" << read.error->message;
        // toArray on a non-array value gives an empty array, so nothing is inserted when no rows
        // came back.
        for (const QJsonValue &row : read.data.toArray()) {
            const QJsonObject session = row.toObject();
            const QString id = json::toText(session.value(QStringLiteral("id")));
            if (!id.isEmpty())
                sessions.insert(id, session);
        }
    }

    // Every entry carries its status, so the floor never has to guess when no table is seated.
    for (QJsonObject &table : tables) {
        table.insert(QStringLiteral("detailedStatus"), statusOf(table));
        // A table without a session id looks up the empty key, which is never inserted, so it gets
        // no `session` field.
        const auto session = sessions.constFind(json::toText(table.value(QStringLiteral("current_session_id"))));
        if (session != sessions.constEnd())
            table.insert(QStringLiteral("session"), *session);
    }
    co_return tables;
}

QCoro::Task<QJsonObject> DataService::getHomeStats(QString merchantId)
{
    // No merchant gives an empty object, not the zeroed counts.
    if (merchantId.isEmpty())
        co_return QJsonObject();
    QPointer<DataService> self(this);
    // Counts start at zero so a failed read still leaves a usable 0; pendingServiceRequests is
    // added only when its read returns a count.
    QJsonObject stats { { QStringLiteral("activeTables"), 0 }, { QStringLiteral("todayIncompleteOrders"), 0 },
        { QStringLiteral("todayCompletedOrders"), 0 } };

    // Reads the backend `tables`, not the local store, and counts the active rows whose status is
    // ACTIVE; rows ACTIVE, AVAILABLE, ACTIVE give 2.
    const BackendResult tables = co_await m_client.from(QStringLiteral("tables"))
                                     .select(QStringLiteral("status"))
                                     .eq(QStringLiteral("merchant_id"), merchantId)
                                     .eq(QStringLiteral("is_active"), true)
                                     .execute();
    if (!self)
        co_return stats;
    if (tables.ok()) {
        const QJsonArray rows = tables.data.toArray();
        const auto active = std::count_if(rows.begin(), rows.end(), [](const QJsonValue &row) {
            return row.toObject().value(QStringLiteral("status")).toString() == QLatin1String("ACTIVE");
        });
        stats.insert(QStringLiteral("activeTables"), qint64(active));
    }
    // After a read with no answer the remaining reads are skipped and the counts gathered so far
    // are returned.
    if (unanswered(tables))
        co_return stats;

    // The business day follows the cached merchant's zone, empty meaning UTC; 03:00 UTC is still
    // the previous date in America/New_York.
    const QString zone = format::normaliseZone(json::toText(cachedMerchant().value(QStringLiteral("timezone"))));
    const QString today = format::todayBusinessDate(m_clock->wallNow(), zone);

    const QJsonArray openStatuses { QStringLiteral("PENDING"), QStringLiteral("CONFIRMED") };
    // Only the `count` of this answer is used; the rows themselves are not read.
    const BackendResult incomplete = co_await m_client.from(QStringLiteral("orders"))
                                         .select(QStringLiteral("*"), QueryBuilder::Count::Exact, true)
                                         .eq(QStringLiteral("merchant_id"), merchantId)
                                         .eq(QStringLiteral("business_date"), today)
                                         .in(QStringLiteral("status"), openStatuses)
                                         .execute();
    if (!self)
        co_return stats;
    // The count is set only when the backend returned one; otherwise the 0 stays.
    if (incomplete.count)
        stats.insert(QStringLiteral("todayIncompleteOrders"), *incomplete.count);
    if (unanswered(incomplete))
        co_return stats;

    const BackendResult completed = co_await m_client.from(QStringLiteral("orders"))
                                        .select(QStringLiteral("*"), QueryBuilder::Count::Exact, true)
                                        .eq(QStringLiteral("merchant_id"), merchantId)
                                        .eq(QStringLiteral("business_date"), today)
                                        .eq(QStringLiteral("status"), QStringLiteral("COMPLETED"))
                                        .execute();
    if (!self)
        co_return stats;
    if (completed.count)
        stats.insert(QStringLiteral("todayCompletedOrders"), *completed.count);
    if (unanswered(completed))
        co_return stats;

    // Pending service requests are counted across all dates, not only today.
    const BackendResult requests = co_await m_client.from(QStringLiteral("service_requests"))
                                       .select(QStringLiteral("*"), QueryBuilder::Count::Exact, true)
                                       .eq(QStringLiteral("merchant_id"), merchantId)
                                       .eq(QStringLiteral("status"), QStringLiteral("PENDING"))
                                       .execute();
    if (!self)
        co_return stats;
    if (requests.count)
        stats.insert(QStringLiteral("pendingServiceRequests"), *requests.count);
    co_return stats;
}

} // namespace kivo
