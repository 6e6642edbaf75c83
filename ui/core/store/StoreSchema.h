#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace kivo::store {

// Local table names, as the rest of the interface knows them.
inline const QString kCartItems = QStringLiteral("cartItems");
inline const QString kOrders = QStringLiteral("orders");
inline const QString kSyncQueue = QStringLiteral("syncQueue");
inline const QString kCategories = QStringLiteral("categories");
inline const QString kItems = QStringLiteral("items");
inline const QString kPosTables = QStringLiteral("posTables");
inline const QString kPrinters = QStringLiteral("printers");
inline const QString kServiceRequests = QStringLiteral("serviceRequests");
inline const QString kModifierGroups = QStringLiteral("modifierGroups");
inline const QString kModifierOptions = QStringLiteral("modifierOptions");
inline const QString kSyncMetadata = QStringLiteral("syncMetadata");

// The key-value table lives beside the record tables and is not part of the versioned schema.
inline const QString kKeyValues = QStringLiteral("keyValues");

constexpr int kSchemaVersion = 5;

// Every record table of the current version.
[[nodiscard]] const QStringList &recordTables();

// The field of the JSON record that is the table's primary key ("id", or "domain" for sync metadata).
[[nodiscard]] QString keyField(const QString &table);

// The statements that take a file from version - 1 to `version`. Each row is stored as its JSON text
// in `record`, and every indexed field is a virtual column read from it, so a step that adds an index
// adds a column and an index and rewrites no row.
[[nodiscard]] QStringList upgradeStatements(int version);

} // namespace kivo::store
