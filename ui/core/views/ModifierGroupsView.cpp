/*
 * Reads the merchant's active modifier groups, then their active, non-deleted options in bounded
 * chunks. Each group receives its options, ordered by sort_order, as an embedded modifier_options
 * array. The live view re-runs on writes to either table. setModifierGroups writes group rows from
 * QML straight to the store.
 */
#include "views/ModifierGroupsView.h"

#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "views/RecordOrder.h"
#include "views/ViewSync.h"

#include <QHash>
#include <QJsonArray>
#include <kivo/Json.h>

namespace kivo {
namespace {
const QString kSortOrder = QStringLiteral("sort_order");
const QString kGroupId = QStringLiteral("group_id");
// Bounded IN lists, as the down-sync reads options.
constexpr qsizetype kGroupChunk = 500;

StoreResult<QList<QJsonObject>> readGroups(LocalStore &local, const QString &merchantId, HeldRows &held)
{
    auto rows = views::activeMerchantRows(local, store::kModifierGroups, merchantId, held);
    if (!rows.ok())
        return rows;
    QList<QJsonObject> groups = std::move(rows.value);
    views::sortByNumber(groups, kSortOrder);
    QStringList groupIds;
    for (const QJsonObject &group : std::as_const(groups))
        groupIds.append(json::toText(group.value(QStringLiteral("id"))));

    QHash<QString, QList<QJsonObject>> optionsByGroup;
    // Each pass queries at most kGroupChunk ids; for example, 1,200 groups make three queries of
    // 500, 500 and 200 ids. With no groups, no option query runs at all.
    for (qsizetype from = 0; from < groupIds.size(); from += kGroupChunk) {
        StoreQuery optionQuery { store::kModifierOptions, {}, {}, false, -1, 0 };
        optionQuery.in(kGroupId, groupIds.mid(from, kGroupChunk));
        auto options = local.query(optionQuery);
        // A failed chunk fails the whole read with its error, so the view keeps its last list.
        if (!options.ok())
            return options;
        for (const QJsonObject &option : std::as_const(options.value)) {
            // Groups are filtered by activeMerchantRows; options are filtered only here.
            if (views::isActive(option) && views::isNotDeleted(option))
                optionsByGroup[json::toText(option.value(kGroupId))].append(option);
        }
    }

    for (QJsonObject &group : groups) {
        // A group without matching options still gets the key, holding an empty array.
        QList<QJsonObject> options = optionsByGroup.value(json::toText(group.value(QStringLiteral("id"))));
        views::sortByNumber(options, kSortOrder);
        QJsonArray embedded;
        for (const QJsonObject &option : std::as_const(options))
            embedded.append(option);
        group.insert(QStringLiteral("modifier_options"), embedded);
    }
    return { groups, {} };
}
} // namespace

ModifierGroupsView::ModifierGroupsView(QObject *parent)
    : LiveView(parent)
{
    setQuery({ store::kModifierGroups, store::kModifierOptions },
        [this](LocalStore &local) { return readGroups(local, merchantId(), m_held); });
    setEmptyRecovery([this] { return views::syncBaseData(merchantId(), false); });
}

QCoro::Task<> ModifierGroupsView::refresh(bool full)
{
    return views::syncBaseData(merchantId(), full);
}

bool ModifierGroupsView::setModifierGroups(const QVariantList &rows)
{
    QList<QJsonObject> records;
    for (const QVariant &row : rows)
        records.append(QJsonObject::fromVariantMap(row.toMap()));
    return setModifierGroupRecords(records);
}

bool ModifierGroupsView::setModifierGroupRecords(const QList<QJsonObject> &rows)
{
    LocalStore *local = store();
    // Returns false when there is no store or the put fails. A successful put re-runs this view
    // because it reads the groups table.
    return local && local->put(store::kModifierGroups, rows).ok();
}

} // namespace kivo
