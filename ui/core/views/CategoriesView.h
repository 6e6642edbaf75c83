#pragma once

#include "store/StoreTypes.h"

#include "views/LiveView.h"

namespace kivo {

// The merchant's active categories by `sort_order`.
class CategoriesView : public LiveView
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList categories READ recordList NOTIFY recordsChanged)

public:
    explicit CategoriesView(QObject *parent = nullptr);

    [[nodiscard]] QCoro::Task<> refresh(bool full) override;

private:
    // The rows of the last run: a re-run reads again only what was written since.
    HeldRows m_held;
};

} // namespace kivo
