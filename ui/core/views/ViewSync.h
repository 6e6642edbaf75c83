#pragma once

#include <QCoroTask>
#include <QString>

// The syncs views start for recovery and refresh, through the data service's engine. Their failures
// are logged by the engine and ignored here.
namespace kivo::views {

[[nodiscard]] QCoro::Task<> syncBaseData(QString merchantId, bool fullRefresh);
[[nodiscard]] QCoro::Task<> syncOperationalData(QString merchantId, bool fullRefresh);

} // namespace kivo::views
