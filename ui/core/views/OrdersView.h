#pragma once

#include "views/LoadedView.h"

#include <optional>

namespace kivo {

// The merchant's local orders, newest first, a page at a time. Page 0 replaces the list; later pages
// add the orders not listed yet. Reloads page 0 on "invalidate-orders" and "merchantCreateOrder".
class OrdersView : public LoadedView
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList orders READ recordList NOTIFY recordsChanged)
    Q_PROPERTY(QStringList statuses READ statuses WRITE setStatuses NOTIFY statusesChanged)
    Q_PROPERTY(int pageSize READ pageSize WRITE setPageSize NOTIFY pageSizeChanged)
    Q_PROPERTY(bool hasNextPage READ hasNextPage NOTIFY pagingChanged)
    Q_PROPERTY(bool isFetchingNextPage READ isFetchingNextPage NOTIFY pagingChanged)

public:
    static constexpr int kDefaultPageSize = 30;

    explicit OrdersView(QObject *parent = nullptr);

    [[nodiscard]] QStringList statuses() const { return m_statuses; }
    void setStatuses(const QStringList &statuses);
    [[nodiscard]] int pageSize() const { return m_pageSize; }
    void setPageSize(int pageSize);
    [[nodiscard]] bool hasNextPage() const { return m_hasNextPage; }
    [[nodiscard]] bool isFetchingNextPage() const { return m_fetchingNextPage; }
    // Pages shown so far, 1 after a reload.
    [[nodiscard]] int loadedPages() const { return m_page + 1; }

    // Loads the following page on the next turn of the event loop, unless there is none or one is
    // already on its way.
    Q_INVOKABLE void fetchNextPage();

    [[nodiscard]] QCoro::Task<> load() override;
    // Full: the operational down-sync with full refresh first.
    [[nodiscard]] QCoro::Task<> refresh(bool full) override;

signals:
    void statusesChanged();
    void pageSizeChanged();
    void pagingChanged();

private:
    // The rows of one page; nullopt when the local copy cannot be read.
    [[nodiscard]] std::optional<QList<QJsonObject>> readPage(int page) const;
    void loadFirstPage();
    void loadNextPage(int page, quint64 generation);

    QStringList m_statuses;
    int m_pageSize = kDefaultPageSize;
    int m_page = 0;
    bool m_hasNextPage = false;
    bool m_fetchingNextPage = false;
    // Bumped by every reload of page 0, so a next page asked for before it is dropped.
    quint64 m_generation = 0;
};

} // namespace kivo
