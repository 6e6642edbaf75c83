#pragma once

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
};

} // namespace kivo
