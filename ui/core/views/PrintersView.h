#pragma once

#include "store/StoreTypes.h"

#include "views/LiveView.h"

namespace kivo {

// The merchant's active printer records, oldest first. When the local copy has no printer of the
// merchant at all, recovery also reads them from the backend.
class PrintersView : public LiveView
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList printers READ recordList NOTIFY recordsChanged)

public:
    explicit PrintersView(QObject *parent = nullptr);

    // Full: read the printers from the backend only; otherwise the base down-sync.
    [[nodiscard]] QCoro::Task<> refresh(bool full) override;

    // Writes the given printer rows to the local copy in one batch.
    Q_INVOKABLE bool setPrinters(const QVariantList &rows);
    bool setPrinterRecords(const QList<QJsonObject> &rows);

private:
    // The rows of the last run: a re-run reads again only what was written since.
    HeldRows m_held;
};

} // namespace kivo
