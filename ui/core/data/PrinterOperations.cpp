/*
 * Reads and changes printers on the backend and mirrors each returned row into the local store.
 * getPrinters answers from the local store when it holds active printers, otherwise it falls
 * through to syncPrinters, which pulls every row for the merchant. Inactive rows are kept locally
 * but left out of the lists returned. Deleting sets is_active false rather than removing the
 * backend row.
 */
#include "data/DataService.h"

#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncMerge.h"

#include <kivo/Clock.h>
#include <kivo/Iso8601.h>
#include <kivo/Json.h>

#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>
#include <limits>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcPrinters, "kivo.printers")

bool isActive(const QJsonObject &printer)
{
    const QJsonValue active = printer.value(QStringLiteral("is_active"));
    // Only an explicit boolean false is inactive; a missing or non-boolean is_active counts as
    // active.
    return !(active.isBool() && !active.toBool());
}

QList<QJsonObject> activeOnly(const QList<QJsonObject> &printers)
{
    QList<QJsonObject> kept;
    kept.reserve(printers.size());
    for (const QJsonObject &printer : printers) {
        if (isActive(printer))
            kept.append(printer);
    }
    return kept;
}

// A printer without a creation time sorts first.
qint64 createdAtMs(const QJsonObject &printer)
{
    // A missing or unparseable created_at maps to the smallest qint64, so such printers sort
    // first.
    return iso8601::toEpochMs(json::toText(printer.value(QStringLiteral("created_at"))))
        .value_or(std::numeric_limits<qint64>::min());
}

// The backend result stands whatever the local copy manages; the next down-sync repairs it.
void mergeLocally(LocalStore *store, const QJsonObject &printer)
{
    // An empty object, as when the reply data was not an object, is skipped.
    if (!store || printer.isEmpty())
        return;
    const sync::MergeOutcome merged = sync::mergeSingle(*store, store::kPrinters, printer);
    if (!merged.ok())
        qCWarning(lcPrinters).noquote() << "Local printer merge failed:" << merged.error;
}
} // namespace

QCoro::Task<QList<QJsonObject>> DataService::getPrinters(QString merchantId, bool force)
{
    if (merchantId.isEmpty())
        co_return QList<QJsonObject>();
    if (!force && m_localStore) {
        StoreQuery query { store::kPrinters, {}, {}, false, -1, 0 };
        query.equal(QStringLiteral("merchant_id"), merchantId);
        const auto rows = m_localStore->query(query);
        if (!rows.ok())
            qCWarning(lcPrinters).noquote() << "getPrinters local read failed:" << rows.error;
        // No active local printers, including after a failed read, falls through to the backend.
        QList<QJsonObject> printers = activeOnly(rows.value);
        if (!printers.isEmpty()) {
            // The sort is stable, so printers with the same creation time, or with none, keep the
            // store's order.
            std::stable_sort(printers.begin(), printers.end(),
                [](const QJsonObject &a, const QJsonObject &b) { return createdAtMs(a) < createdAtMs(b); });
            co_return printers;
        }
    }
    co_return co_await syncPrinters(merchantId);
}

QCoro::Task<QList<QJsonObject>> DataService::syncPrinters(QString merchantId)
{
    if (merchantId.isEmpty())
        co_return QList<QJsonObject>();
    QPointer<DataService> self(this);
    const BackendResult read = co_await m_client.from(QStringLiteral("printers"))
                                   .select(QStringLiteral("*"))
                                   .eq(QStringLiteral("merchant_id"), merchantId)
                                   .order(QStringLiteral("created_at"), true)
                                   .execute();
    // On a backend error the local store is left untouched and the list is empty.
    if (!self || read.error)
        co_return QList<QJsonObject>();
    const QList<QJsonObject> rows = sync::objects(read.data.toArray());
    // Every row is merged, inactive ones too, so the local store learns about deactivations.
    for (const QJsonObject &row : rows)
        mergeLocally(m_localStore, row);
    co_return activeOnly(rows);
}

QCoro::Task<BackendResult> DataService::createPrinter(QJsonObject record)
{
    QPointer<DataService> self(this);
    BackendResult result = co_await m_client.from(QStringLiteral("printers"))
                               .insert(record)
                               .select(QStringLiteral("*"))
                               .single()
                               .execute();
    // A failed insert writes nothing locally.
    if (self && result.ok())
        mergeLocally(m_localStore, result.data.toObject());
    co_return result;
}

QCoro::Task<BackendResult> DataService::updatePrinter(QString id, QJsonObject fields)
{
    QPointer<DataService> self(this);
    BackendResult result = co_await m_client.from(QStringLiteral("printers"))
                               .update(fields)
                               .eq(QStringLiteral("id"), id)
                               .select(QStringLiteral("*"))
                               .single()
                               .execute();
    if (self && result.ok())
        mergeLocally(m_localStore, result.data.toObject());
    co_return result;
}

QCoro::Task<BackendResult> DataService::deletePrinter(QString id)
{
    QPointer<DataService> self(this);
    const QJsonObject patch { { QStringLiteral("is_active"), false },
        { QStringLiteral("updated_at"), iso8601::format(m_clock->wallNow()) } };
    BackendResult result = co_await m_client.from(QStringLiteral("printers"))
                               .update(patch)
                               .eq(QStringLiteral("id"), id)
                               .select(QStringLiteral("*"))
                               .maybeSingle()
                               .execute();
    // Without a local store, the backend result is returned unchanged.
    if (!self || !result.ok() || !m_localStore)
        co_return result;
    // A returned row is merged with is_active false; if no row came back, the printer is removed
    // from the local store by id.
    if (result.data.isObject()) {
        mergeLocally(m_localStore, result.data.toObject());
    } else {
        const auto removed = m_localStore->remove(store::kPrinters, { id });
        if (!removed.ok())
            qCWarning(lcPrinters).noquote() << "Local printer removal failed:" << removed.error;
    }
    co_return result;
}

} // namespace kivo
