/*
 * Stands in for the backend during tests, answering from in-memory tables. Tests fill `tables`,
 * mark tables as failing, flip `online`, or replace `answer` to script remote calls. Every query
 * and call is logged before the one-millisecond wait, so a test can see it while the coroutine is
 * still suspended. fetch mimics the backend's filters for merchant, `updatedAfter` and an in-list.
 */
#pragma once

#include "store/RemoteSource.h"

#include <QCoroTimer>
#include <QHash>
#include <QJsonObject>
#include <functional>

namespace kivo::testing {

using namespace std::chrono_literals;

// A backend that answers from tables in memory, after a turn of the event loop, and records
// every query and call.
class FakeRemote final : public sync::RemoteSource
{
public:
    bool online = true;
    QHash<QString, QList<QJsonObject>> tables;
    // A table listed here returns its error with no rows, whatever `tables` holds for it.
    QHash<QString, sync::RemoteError> failingTables;
    QList<sync::RemoteQuery> queries;
    QList<QPair<QString, QJsonObject>> calls;
    // By default every call answers `success` true with no error.
    std::function<sync::RemoteCallResult(const QString &, const QJsonObject &)> answer
        = [](const QString &, const QJsonObject &) {
              return sync::RemoteCallResult { QJsonObject { { QStringLiteral("success"), true } }, std::nullopt };
          };

    [[nodiscard]] bool isOnline() const override { return online; }

    QCoro::Task<sync::RemoteRows> fetch(sync::RemoteQuery query) override
    {
        queries.append(query);
        co_await QCoro::sleepFor(1ms);
        if (failingTables.contains(query.table))
            co_return sync::RemoteRows { {}, failingTables.value(query.table) };
        sync::RemoteRows result;
        for (const QJsonObject &row : tables.value(query.table)) {
            // An empty merchantId in the query matches every row.
            if (!query.merchantId.isEmpty() && row.value(QStringLiteral("merchant_id")).toString() != query.merchantId)
                continue;
            // The check is strictly greater, on text, so a row stamped exactly at the bound is
            // left out.
            if (query.updatedAfter && !(row.value(QStringLiteral("updated_at")).toString() > *query.updatedAfter))
                continue;
            // Values are compared as strings, and toString gives empty for a non-string value, so
            // a numeric column never matches a non-empty value.
            if (!query.inColumn.isEmpty() && !query.inValues.contains(row.value(query.inColumn).toString()))
                continue;
            result.rows.append(row);
        }
        co_return result;
    }

    QCoro::Task<sync::RemoteCallResult> rpc(QString name, QJsonObject args) override
    {
        calls.append({ name, args });
        co_await QCoro::sleepFor(1ms);
        co_return answer(name, args);
    }

    [[nodiscard]] QList<sync::RemoteQuery> queriesOf(const QString &table) const
    {
        QList<sync::RemoteQuery> found;
        for (const sync::RemoteQuery &query : queries) {
            if (query.table == table)
                found.append(query);
        }
        return found;
    }
};

} // namespace kivo::testing
