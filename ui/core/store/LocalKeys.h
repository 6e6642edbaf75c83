#pragma once

#include <QString>
#include <QStringList>

namespace kivo {
class LocalStore;
}

namespace kivo::localkeys {

// Every local key-value entry the application keeps; values are text.
inline const QString kAuthToken = QStringLiteral("m_kivo_sb_auth_token");
inline const QString kMerchant = QStringLiteral("m_kivo_merchant");
inline const QString kMerchantCachedAt = QStringLiteral("m_kivo_merchant_cached_at");
inline const QString kSyncedAt = QStringLiteral("m_kivo_synced_at");
inline const QString kAuthRegion = QStringLiteral("auth_region");
inline const QString kAppLanguage = QStringLiteral("app_language");
inline const QString kTheme = QStringLiteral("theme");
inline const QString kOrderCart = QStringLiteral("desktop:order_cart:v1");
inline const QString kLastSelectedTable = QStringLiteral("desktop:lastSelectedTableId");
inline const QString kPrinterIp = QStringLiteral("printer_ip");
inline const QString kPrinterPort = QStringLiteral("printer_port");
inline const QString kPrinterName = QStringLiteral("printer_name");
inline const QString kSquareSyncStats = QStringLiteral("square_sync_stats");

// Caches of an older layout, removed at every start.
[[nodiscard]] inline QStringList legacyKeys()
{
    return { QStringLiteral("m_kivo_items"), QStringLiteral("m_kivo_categories"), QStringLiteral("m_kivo_orders"),
        QStringLiteral("m_kivo_tables"), QStringLiteral("m_kivo_service_requests") };
}

// Removes the legacy keys; failures are ignored, the next start tries again.
void removeLegacyKeys(LocalStore &store);

} // namespace kivo::localkeys
