/*
 * Shows one merchant's orders from the local store a page at a time. readPage turns the status
 * filter and page size into a limit and offset query. loadFirstPage replaces the list with page 0
 * and bumps a generation counter. fetchNextPage schedules loadNextPage for the next event-loop
 * turn, carrying that generation, and loadNextPage appends only orders whose id is not listed yet.
 * refresh can run a full operational sync before reloading.
 */
#include "views/OrdersView.h"

#include "data/DataService.h"
#include "events/Events.h"
#include "views/ViewSync.h"

#include <QSet>
#include <QTimer>
#include <kivo/Json.h>

namespace kivo {
namespace {
// The view is held as a QPointer and the merchant id is copied, because the view may be destroyed
// while the sync is awaited; load runs only if it still exists.
QCoro::Task<> refreshOrders(QPointer<OrdersView> view, QString merchantId, bool full)
{
    if (full)
        co_await views::syncOperationalData(merchantId, true);
    if (view)
        co_await view->load();
}
} // namespace

OrdersView::OrdersView(QObject *parent)
    : LoadedView({ events::invalidation(events::kOrders), events::kMerchantCreateOrder }, parent)
{ }

void OrdersView::setStatuses(const QStringList &statuses)
{
    if (statuses == m_statuses)
        return;
    m_statuses = statuses;
    emit statusesChanged();
    dependenciesChanged();
}

void OrdersView::setPageSize(int pageSize)
{
    // Sizes of zero or less are ignored, so readPage always steps forward by a positive number of
    // rows.
    if (pageSize == m_pageSize || pageSize <= 0)
        return;
    m_pageSize = pageSize;
    emit pageSizeChanged();
    dependenciesChanged();
}

std::optional<QList<QJsonObject>> OrdersView::readPage(int page) const
{
    DataService *service = DataService::instance();
    if (!service || !service->localStore())
        return std::nullopt;
    OrderQuery query;
    query.statuses = m_statuses;
    query.limit = m_pageSize;
    // For example, page 2 with a page size of 30 skips 60 rows.
    query.offset = page * m_pageSize;
    return service->getOrders(merchantId(), query);
}

QCoro::Task<> OrdersView::load()
{
    loadFirstPage();
    co_return;
}

void OrdersView::loadFirstPage()
{
    // Bumping this first makes any next-page load scheduled before this reload see a stale
    // generation and drop itself.
    ++m_generation;
    beginLoad();
    if (merchantId().isEmpty()) {
        setRecords({});
        m_page = 0;
        m_hasNextPage = false;
        setError({});
    } else if (const auto rows = readPage(0)) {
        setRecords(*rows);
        m_page = 0;
        // A full page means there may be more: 30 rows at size 30 sets it, 12 rows clears it. An
        // exact multiple costs one extra fetch that returns nothing and then clears it.
        m_hasNextPage = rows->size() == m_pageSize;
        setError({});
    } else {
        // The list stays as it was.
        setError(QStringLiteral("The offline store is not available"));
    }
    // This also releases the fetch flag of a next-page load that was dropped as stale, since
    // loadNextPage returns without clearing it.
    m_fetchingNextPage = false;
    emit pagingChanged();
    endLoad();
}

void OrdersView::fetchNextPage()
{
    if (!m_hasNextPage || m_fetchingNextPage || !isStarted())
        return;
    m_fetchingNextPage = true;
    emit pagingChanged();
    const int page = m_page + 1;
    const quint64 generation = m_generation;
    // With this as the timer's context, the lambda does not run if the view is destroyed first.
    QTimer::singleShot(0, this, [this, page, generation] { loadNextPage(page, generation); });
}

void OrdersView::loadNextPage(int page, quint64 generation)
{
    // A reload of page 0 happened since the request; that reload already reset the fetch flag.
    if (generation != m_generation)
        return;
    if (const auto rows = readPage(page)) {
        // Offsets can shift when orders are added between reads, so rows whose id is already
        // listed are skipped instead of being shown twice.
        QSet<QString> listed;
        for (const QJsonObject &record : records())
            listed.insert(json::toText(record.value(QStringLiteral("id"))));
        QList<QJsonObject> next = records();
        for (const QJsonObject &row : *rows) {
            if (!listed.contains(json::toText(row.value(QStringLiteral("id")))))
                next.append(row);
        }
        setRecords(next);
        m_page = page;
        m_hasNextPage = rows->size() == m_pageSize;
    }
    m_fetchingNextPage = false;
    emit pagingChanged();
}

QCoro::Task<> OrdersView::refresh(bool full)
{
    return refreshOrders(this, merchantId(), full);
}

} // namespace kivo
