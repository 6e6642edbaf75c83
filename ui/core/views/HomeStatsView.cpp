/*
 * Fetches the dashboard counters from the data service in a coroutine that holds the view through
 * a QPointer. It shows the result only if the view still exists and the merchant is unchanged.
 */
#include "views/HomeStatsView.h"

#include "data/DataService.h"
#include "events/Events.h"

namespace kivo {

QCoro::Task<> loadHomeStats(QPointer<HomeStatsView> view, QString merchantId)
{
    if (!view)
        co_return;
    QPointer<DataService> service = DataService::instance();
    if (!service) {
        view->setError(QStringLiteral("The data service is not available"));
        co_return;
    }
    view->beginLoad();
    QJsonObject stats;
    // With no merchant no request is made, and an empty object is shown instead.
    if (!merchantId.isEmpty())
        stats = co_await service->getHomeStats(merchantId);
    // The view may have been destroyed during the await; the QPointer is null then.
    if (!view)
        co_return;
    view->show(merchantId, stats);
    view->endLoad();
}

HomeStatsView::HomeStatsView(QObject *parent)
    : LoadedView({ events::invalidation(events::kHomeStats) }, parent)
{ }

void HomeStatsView::show(const QString &loadedFor, const QJsonObject &stats)
{
    // A result for a merchant other than the current one is dropped, and an equal object emits
    // nothing.
    if (loadedFor != merchantId() || stats == m_stats)
        return;
    m_stats = stats;
    emit statsChanged();
}

QCoro::Task<> HomeStatsView::load()
{
    return loadHomeStats(this, merchantId());
}

} // namespace kivo
