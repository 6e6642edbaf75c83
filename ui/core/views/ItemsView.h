#pragma once

#include "store/StoreTypes.h"

#include "views/LiveView.h"

namespace kivo {

// The merchant's active items, best sellers first, then by `sort_order`.
class ItemsView : public LiveView
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList items READ recordList NOTIFY recordsChanged)

public:
    explicit ItemsView(QObject *parent = nullptr);

    [[nodiscard]] QCoro::Task<> refresh(bool full) override;

    // Patches one local item in place (e.g. after an availability toggle); false when it is not stored
    // or the write fails.
    Q_INVOKABLE bool updateItemLocal(const QString &id, const QVariantMap &patch);

private:
    // The rows of the last run: a re-run reads again only what was written since.
    HeldRows m_held;
};

} // namespace kivo
