#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

namespace kivo {
class LocalStore;
}

namespace kivo::sync {

// Watermark domains, and the time the last full pass ended.
inline const QString kDomainCategories = QStringLiteral("categories");
inline const QString kDomainItems = QStringLiteral("items");
inline const QString kDomainTables = QStringLiteral("tables");
inline const QString kDomainPrinters = QStringLiteral("printers");
inline const QString kDomainModifierGroups = QStringLiteral("modifier_groups");
inline const QString kDomainModifierOptions = QStringLiteral("modifier_options");
inline const QString kDomainOrders = QStringLiteral("orders");
inline const QString kDomainServiceRequests = QStringLiteral("service_requests");
inline const QString kLastRefresh = QStringLiteral("last_refresh");

struct SyncTimings
{
    std::chrono::hours operationalWindow { 48 };
    std::chrono::seconds refreshThrottle { 60 };
    // A row stamped before a pass but committed after it would sit below the watermark for good, so
    // every incremental query reaches this far back; the merges make re-reading harmless.
    std::chrono::seconds watermarkOverlap { 10 };
    int optionChunk = 500;
    int pruneAgeDays = 2;
};

[[nodiscard]] std::optional<QString> watermark(LocalStore &store, const QString &domain);
// All in one write; domains missing from the map keep their value.
bool setWatermarks(LocalStore &store, const QHash<QString, QString> &watermarks);
[[nodiscard]] std::optional<QDateTime> lastRefresh(LocalStore &store);
bool setLastRefresh(LocalStore &store, const QDateTime &when);
// Forgets every watermark and the last refresh time; rows stay. Failures are ignored by design.
void resetSyncMetadata(LocalStore &store);

// The `updated_at` lower bound of an incremental base query: the watermark less the overlap.
// nullopt means no bound (a first or full pass).
[[nodiscard]] std::optional<QString> baseLowerBound(
    const std::optional<QString> &watermark, bool fullRefresh, const SyncTimings &timings = {});

// The bound of an operational query: never further back than the operational window.
[[nodiscard]] QString operationalLowerBound(
    const std::optional<QString> &watermark, bool fullRefresh, const QDateTime &now, const SyncTimings &timings = {});

// Group ids in query-sized chunks.
[[nodiscard]] QList<QStringList> chunked(const QStringList &ids, int size);

} // namespace kivo::sync
