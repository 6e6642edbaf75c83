#pragma once

#include "store/StoreTypes.h"

#include "views/LiveView.h"

namespace kivo {

// The merchant's active modifier groups by `sort_order`, each with its active options embedded as
// `modifier_options`, also by `sort_order`.
class ModifierGroupsView : public LiveView
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList modifierGroups READ recordList NOTIFY recordsChanged)

public:
    explicit ModifierGroupsView(QObject *parent = nullptr);

    [[nodiscard]] QCoro::Task<> refresh(bool full) override;

    // Writes the given group rows to the local copy in one batch.
    Q_INVOKABLE bool setModifierGroups(const QVariantList &rows);
    bool setModifierGroupRecords(const QList<QJsonObject> &rows);

private:
    // The groups of the last run: a re-run reads again only what was written since.
    HeldRows m_held;
};

} // namespace kivo
