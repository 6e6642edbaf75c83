/*
 * Keeps one sync watermark per domain as a row of the sync-metadata table, keyed by the domain,
 * and derives query lower bounds from those watermarks. Readers return nullopt on a store error, a
 * missing row or empty text, so callers treat all three like a first pass. Writers put every entry
 * into one batch and apply it once. Each bound steps back by watermarkOverlap from the watermark,
 * and operational bounds are also clamped to the operational window.
 */
#include "store/SyncMetadata.h"

#include "kivo/Iso8601.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"

#include <QJsonObject>
#include <QLoggingCategory>

namespace kivo::sync {
namespace {
Q_LOGGING_CATEGORY(lcSyncMeta, "kivo.sync")

QJsonObject entry(const QString &domain, const QString &at)
{
    return QJsonObject { { QStringLiteral("domain"), domain }, { QStringLiteral("last_sync_at"), at } };
}

QString shifted(const QString &iso, std::chrono::milliseconds by)
{
    const auto instant = iso8601::parse(iso);
    // An unparseable stamp is returned unchanged rather than shifted.
    if (!instant)
        return iso;
    return iso8601::format(instant->addMSecs(-by.count()));
}

} // namespace

std::optional<QString> watermark(LocalStore &store, const QString &domain)
{
    const auto row = store.getOne(store::kSyncMetadata, domain);
    if (!row.ok() || !row.value)
        return std::nullopt;
    const QJsonValue at = row.value->value(QStringLiteral("last_sync_at"));
    if (!at.isString() || at.toString().isEmpty())
        return std::nullopt;
    return at.toString();
}

bool setWatermarks(LocalStore &store, const QHash<QString, QString> &watermarks)
{
    WriteBatch batch;
    for (auto it = watermarks.constBegin(); it != watermarks.constEnd(); ++it)
        batch.put(store::kSyncMetadata, entry(it.key(), it.value()));
    // Reports only whether the single apply succeeded; either all entries are written or none.
    return store.apply(batch).ok();
}

std::optional<QDateTime> lastRefresh(LocalStore &store)
{
    const auto at = watermark(store, kLastRefresh);
    // The last refresh time is stored as one more domain row, so an unparseable stored value also
    // yields nullopt here.
    return at ? iso8601::parse(*at) : std::nullopt;
}

bool setLastRefresh(LocalStore &store, const QDateTime &when)
{
    return setWatermarks(store, { { kLastRefresh, iso8601::format(when) } });
}

void resetSyncMetadata(LocalStore &store)
{
    WriteBatch batch;
    batch.clear(store::kSyncMetadata);
    const auto result = store.apply(batch);
    if (!result.ok())
        qCDebug(lcSyncMeta).noquote() << "[Sync] reset of sync metadata failed:" << result.error;
}

std::optional<QString> baseLowerBound(
    const std::optional<QString> &watermark, bool fullRefresh, const SyncTimings &timings)
{
    if (fullRefresh || !watermark)
        return std::nullopt;
    return shifted(*watermark, timings.watermarkOverlap);
}

QString operationalLowerBound(
    const std::optional<QString> &watermark, bool fullRefresh, const QDateTime &now, const SyncTimings &timings)
{
    // The floor is now minus the operational window, formatted the same way as the stamps so that
    // text comparison works.
    const QString floor = iso8601::format(
        now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(timings.operationalWindow).count()));
    // For example, with a 48 h window and a 10 s overlap: a watermark one hour old gives a bound
    // 10 s before it, while a watermark three days old, or none at all, gives the floor.
    if (!fullRefresh && watermark && *watermark > floor) {
        const QString bound = shifted(*watermark, timings.watermarkOverlap);
        // The 10 s step back can cross below the floor when the watermark sits just above it, so
        // the bound is clamped to the floor.
        return bound > floor ? bound : floor;
    }
    return floor;
}

QList<QStringList> chunked(const QStringList &ids, int size)
{
    QList<QStringList> chunks;
    // A size of zero or less yields no chunks at all, even for a non-empty id list.
    if (size <= 0)
        return chunks;
    // For example, 1200 ids with size 500 give chunks of 500, 500 and 200.
    for (qsizetype from = 0; from < ids.size(); from += size)
        chunks.append(ids.mid(from, size));
    return chunks;
}

} // namespace kivo::sync
