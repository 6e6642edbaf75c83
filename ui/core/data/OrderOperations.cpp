/*
 * Reads and changes orders, keeping the local store and the backend in step. Lists come from the
 * local store only, and single orders come from the backend only. Status changes and cancellations
 * are written to the local copy first, then queued on the sync engine, and the local copy is put
 * back if queuing fails. Line preparation changes and payments go straight to the backend and then
 * patch the local copy. Order creation and the last printed round call the backend when online and
 * queue the call otherwise.
 */
#include "data/DataService.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncEngine.h"
#include "store/SyncMerge.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QPointer>
#include <kivo/Clock.h>
#include <kivo/Iso8601.h>
#include <kivo/Json.h>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcOrders, "kivo.orders")

const QString kUpdateOrderStatus = QStringLiteral("update_order_status_safe");
const QString kCancelOrder = QStringLiteral("cancel_order");
const QString kCreateOrder = QStringLiteral("merchant_create_order");
const QString kProcessPayment = QStringLiteral("process_order_payment");
const QString kLastPrintedRound = QStringLiteral("update_order_last_printed_round");
const QString kOrderSelect = QStringLiteral("*, order_items(*)");

// Puts the call on the outgoing queue; the error text when it could not be stored.
QString enqueue(sync::SyncEngine *engine, const QString &name, const QJsonObject &args)
{
    // An empty return means the call was queued; callers test isEmpty() on the result.
    if (!engine)
        return guard::kQueueUnavailable;
    const auto queued = engine->queueRpcCall(name, args);
    if (!queued.ok()) {
        qCWarning(lcOrders).noquote() << "Queueing" << name << "failed:" << queued.error;
        return queued.error;
    }
    return {};
}

std::optional<QJsonObject> localOrder(LocalStore *store, const QString &orderId)
{
    // Gives nullopt when there is no store or the read fails; the failure is logged, not returned.
    if (!store)
        return std::nullopt;
    const auto order = store->getOne(store::kOrders, orderId);
    if (!order.ok()) {
        qCWarning(lcOrders).noquote() << "Local order read failed:" << order.error;
        return std::nullopt;
    }
    return order.value;
}

// An optimistic local change: the queued call will confirm it, or the replay restores the backend's copy.
QJsonObject pendingCopy(QJsonObject order, const QJsonObject &changes, const QString &now)
{
    // Changes overwrite fields of the same name. updated_at and sync_status are written
    // afterwards, so a change can never set them. For example {status:"NEW"} with {status:"READY"}
    // becomes {status:"READY", updated_at:now, sync_status:kPendingUpdate}.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        order.insert(it.key(), it.value());
    order.insert(QStringLiteral("updated_at"), now);
    order.insert(QStringLiteral("sync_status"), sync::kPendingUpdate);
    return order;
}

// The procedure's own refusal, when it answered `success` false.
std::optional<QString> refusalOf(const QJsonValue &reply)
{
    const QJsonObject body = reply.toObject();
    const QJsonValue success = body.value(QStringLiteral("success"));
    // Only an explicit boolean false counts as a refusal; a missing or non-boolean success is
    // taken as accepted.
    if (!success.isBool() || success.toBool())
        return std::nullopt;
    // message is preferred over error, e.g. {success:false, error:"closed"} gives "closed"; with
    // neither present the text is "Refused".
    for (const QString &key : { QStringLiteral("message"), QStringLiteral("error") }) {
        const QString text = json::toText(body.value(key));
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("Refused");
}

// One entry per cart line: the item, its count and, only when chosen, each group's option ids.
QJsonArray orderLines(const QJsonArray &items)
{
    QJsonArray lines;
    for (const QJsonValue &value : items) {
        const QJsonObject item = value.toObject();
        // Only item_id and quantity are copied; any other cart fields are dropped.
        QJsonObject line { { QStringLiteral("item_id"), item.value(QStringLiteral("item_id")) },
            { QStringLiteral("quantity"), item.value(QStringLiteral("quantity")) } };
        QJsonArray modifiers;
        for (const QJsonValue &group : item.value(QStringLiteral("modifiers")).toArray()) {
            const QJsonArray optionIds = group.toObject().value(QStringLiteral("option_ids")).toArray();
            // Groups with no chosen option are skipped, so [{option_ids:[]}, {option_ids:["a"]}]
            // becomes [{option_ids:["a"]}]; if no group is left, the modifiers key is left out.
            if (!optionIds.isEmpty())
                modifiers.append(QJsonObject { { QStringLiteral("option_ids"), optionIds } });
        }
        if (!modifiers.isEmpty())
            line.insert(QStringLiteral("modifiers"), modifiers);
        lines.append(line);
    }
    return lines;
}
} // namespace

QList<QJsonObject> DataService::getOrders(const QString &merchantId, const OrderQuery &options)
{
    // With no merchant or no local store the list is empty, the same as a failed read.
    if (merchantId.isEmpty() || !m_localStore)
        return {};
    StoreQuery query { store::kOrders, {}, {}, false, -1, 0 };
    query.equal(QStringLiteral("merchant_id"), merchantId);
    if (!options.statuses.isEmpty())
        query.in(QStringLiteral("status"), options.statuses);
    if (!options.tableId.isEmpty())
        query.equal(QStringLiteral("table_id"), options.tableId);
    // Negative limit and offset are clamped to zero before paging.
    query.sortBy(QStringLiteral("created_at"), true).page(qMax(0, options.limit), qMax(0, options.offset));
    auto rows = m_localStore->query(query);
    if (!rows.ok()) {
        qCWarning(lcOrders).noquote() << "getOrders failed:" << rows.error;
        return {};
    }
    return rows.value;
}

QCoro::Task<BackendResult> DataService::getOrder(QString orderId)
{
    // An empty id gives a default BackendResult rather than a failure result.
    if (orderId.isEmpty())
        co_return BackendResult {};
    co_return co_await m_client.from(QStringLiteral("orders"))
        .select(kOrderSelect)
        .eq(QStringLiteral("id"), orderId)
        .single()
        .execute();
}

QCoro::Task<BackendResult> DataService::getLatestOrderOfSession(QString sessionId)
{
    if (sessionId.isEmpty())
        co_return BackendResult {};
    // maybeSingle with limit 1 lets a session without orders succeed with no row.
    co_return co_await m_client.from(QStringLiteral("orders"))
        .select(kOrderSelect)
        .eq(QStringLiteral("session_id"), sessionId)
        .order(QStringLiteral("created_at"), false)
        .limit(1)
        .maybeSingle()
        .execute();
}

QCoro::Task<ServiceResult> DataService::updateOrderStatus(QString orderId, QString status)
{
    if (orderId.isEmpty())
        co_return ServiceResult { QJsonValue::Null, guard::kMissingOrderId };
    // The status is normalised before both the local write and the queued call, e.g. " ready "
    // becomes "READY".
    const QString target = status.trimmed().toUpper();
    const auto previous = localOrder(m_localStore, orderId);
    // Unlike cancelOrder, a status change needs the local copy, because it is the base of the
    // optimistic write and the rollback.
    if (!previous)
        co_return ServiceResult { QJsonValue::Null, guard::kOrderNotFoundLocally };
    if (!m_syncEngine)
        co_return ServiceResult { QJsonValue::Null, guard::kQueueUnavailable };

    const QJsonObject updated
        = pendingCopy(*previous, { { QStringLiteral("status"), target } }, iso8601::format(m_clock->wallNow()));
    // The local write happens before queuing; if it fails, nothing is queued.
    const auto written = m_localStore->put(store::kOrders, { updated });
    if (!written.ok())
        co_return ServiceResult { QJsonValue::Null, written.error };
    const QString queueError = enqueue(m_syncEngine, kUpdateOrderStatus,
        { { QStringLiteral("p_order_id"), orderId }, { QStringLiteral("p_status"), target } });
    if (!queueError.isEmpty()) {
        // Nothing will ever confirm the change: show the order as it was.
        (void)m_localStore->put(store::kOrders, { *previous });
        co_return ServiceResult { QJsonValue::Null, queueError };
    }
    co_return ServiceResult { updated, {} };
}

QCoro::Task<ServiceResult> DataService::cancelOrder(QString orderId, QString reason)
{
    if (orderId.isEmpty())
        co_return ServiceResult { QJsonValue::Null, guard::kMissingOrderId };
    if (!m_syncEngine)
        co_return ServiceResult { QJsonValue::Null, guard::kQueueUnavailable };

    const auto previous = localOrder(m_localStore, orderId);
    // Without a local copy the cancellation is still queued, just not shown locally.
    if (previous) {
        const QJsonObject cancelled = pendingCopy(*previous,
            { { QStringLiteral("status"), QStringLiteral("CANCELLED") } }, iso8601::format(m_clock->wallNow()));
        const auto written = m_localStore->put(store::kOrders, { cancelled });
        if (!written.ok())
            co_return ServiceResult { QJsonValue::Null, written.error };
    }
    // An empty reason is sent as JSON null, not as an empty string.
    const QJsonValue reasonValue = reason.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(reason);
    const QString queueError = enqueue(m_syncEngine, kCancelOrder,
        { { QStringLiteral("p_order_id"), orderId }, { QStringLiteral("p_reason"), reasonValue } });
    if (!queueError.isEmpty()) {
        if (previous)
            (void)m_localStore->put(store::kOrders, { *previous });
        co_return ServiceResult { QJsonValue::Null, queueError };
    }
    // Returns a queued marker rather than the cancelled order.
    co_return ServiceResult { QJsonObject { { QStringLiteral("success"), true }, { QStringLiteral("queued"), true } },
        {} };
}

QCoro::Task<BackendResult> DataService::updateOrderItemPreparationStatus(QString orderItemId, QString status)
{
    if (orderItemId.isEmpty())
        co_return BackendResult::failure(guard::kMissingOrderItemId);
    QPointer<DataService> self(this);
    const QString now = iso8601::format(m_clock->wallNow());
    const QJsonObject patch { { QStringLiteral("preparation_status"), status.trimmed().toUpper() },
        { QStringLiteral("updated_at"), now } };
    BackendResult result = co_await m_client.from(QStringLiteral("order_items"))
                               .update(patch)
                               .eq(QStringLiteral("id"), orderItemId)
                               .select(QStringLiteral("*, order_id"))
                               .single()
                               .execute();
    // Nothing is written locally unless the backend accepted the change.
    if (!self || !result.ok())
        co_return result;

    // The local copy shows the line's new state at once; the order's totals follow with the next sync.
    const QJsonObject line = result.data.toObject();
    const QString orderId = json::toText(line.value(QStringLiteral("order_id")));
    // The order id comes from the returned line, selected through "*, order_id"; an order not held
    // locally is left alone.
    const auto order = localOrder(m_localStore, orderId);
    if (!order)
        co_return result;
    QJsonArray items = order->value(QStringLiteral("order_items")).toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
        QJsonObject item = items.at(i).toObject();
        if (json::toText(item.value(QStringLiteral("id"))) != orderItemId)
            continue;
        // Values from the backend win, and the values sent are the fallback for fields the reply
        // lacks.
        for (const QString &field : { QStringLiteral("preparation_status"), QStringLiteral("updated_at") })
            item.insert(field, line.contains(field) ? line.value(field) : patch.value(field));
        items.replace(i, item);
        QJsonObject patched = *order;
        patched.insert(QStringLiteral("order_items"), items);
        const auto written = m_localStore->put(store::kOrders, { patched });
        if (!written.ok())
            qCWarning(lcOrders).noquote() << "Local order line patch failed:" << written.error;
        // Only the first line with a matching id is patched; with no match nothing is written.
        break;
    }
    co_return result;
}

QCoro::Task<BackendResult> DataService::cancelOrderItem(QString orderItemId)
{
    co_return co_await updateOrderItemPreparationStatus(std::move(orderItemId), QStringLiteral("CANCELLED"));
}

QCoro::Task<ServiceResult> DataService::merchantCreateOrder(QJsonObject request)
{
    const QString tableId = json::toText(request.value(QStringLiteral("tableId")));
    if (tableId.isEmpty())
        co_return ServiceResult { QJsonValue::Null, guard::kMissingTableId };
    const QJsonArray items = request.value(QStringLiteral("items")).toArray();
    if (items.isEmpty())
        co_return ServiceResult { QJsonValue::Null, guard::kNoItems };

    const QJsonObject args { { QStringLiteral("p_table_id"), tableId },
        { QStringLiteral("p_items"), orderLines(items) },
        { QStringLiteral("p_kitchen_notes"), json::toText(request.value(QStringLiteral("kitchenNotes"))) } };
    // Offline, no local order is created; the queued marker carries offline true so callers can
    // tell it from an RPC answer.
    if (!isOnline()) {
        // With no sync engine, enqueue returns kQueueUnavailable and that becomes the error.
        const QString queueError = enqueue(m_syncEngine, kCreateOrder, args);
        if (!queueError.isEmpty())
            co_return ServiceResult { QJsonValue::Null, queueError };
        co_return ServiceResult { QJsonObject { { QStringLiteral("success"), true }, { QStringLiteral("queued"), true },
                                      { QStringLiteral("offline"), true } },
            {} };
    }

    const BackendResult reply = co_await m_client.rpc(kCreateOrder, args);
    if (reply.error)
        co_return ServiceResult { QJsonValue::Null, reply.error->message };
    // An empty reply is passed back as a value with success false and an empty error string, so
    // callers must read the value and not only the error.
    if (reply.data.isNull() || reply.data.isUndefined())
        co_return ServiceResult { QJsonObject { { QStringLiteral("success"), false },
                                      { QStringLiteral("error"), QStringLiteral("No data") } },
            {} };
    co_return ServiceResult { reply.data, {} };
}

QCoro::Task<ServiceResult> DataService::processOrderPayment(QString orderId, QString method)
{
    if (orderId.isEmpty())
        co_return ServiceResult { QJsonValue::Null, guard::kMissingOrderId };
    QPointer<DataService> self(this);
    // Arguments are built before the call: a braced list inside an awaited expression trips GCC 12.
    QJsonObject args;
    args.insert(QStringLiteral("p_order_id"), orderId);
    args.insert(QStringLiteral("p_method"), method);
    // Payments have no offline path; any RPC error is returned as it stands.
    const BackendResult reply = co_await m_client.rpc(kProcessPayment, args);
    if (!self)
        co_return ServiceResult { QJsonValue::Null, QStringLiteral("Data service closed") };
    if (reply.error)
        co_return ServiceResult { QJsonValue::Null, reply.error->message };

    const QJsonObject body = reply.data.toObject();
    if (body.value(QStringLiteral("success")).toBool()) {
        const QJsonValue order = body.value(QStringLiteral("order"));
        // The paid order is stored only when a local copy already exists, so a payment never adds
        // an order the device did not hold.
        if (order.isObject() && localOrder(m_localStore, orderId)) {
            const sync::MergeOutcome stored = sync::restoreOrder(*m_localStore, order.toObject());
            if (!stored.ok())
                qCWarning(lcOrders).noquote() << "Local paid order not stored:" << stored.error;
        }
        co_return ServiceResult { order.isUndefined() ? QJsonValue(QJsonValue::Null) : order, {} };
    }
    // For a refusal, message is preferred over error, and "Payment processing failed" is the
    // fallback.
    QString message = json::toText(body.value(QStringLiteral("message")));
    if (message.isEmpty())
        message = json::toText(body.value(QStringLiteral("error")));
    co_return ServiceResult { QJsonValue::Null,
        message.isEmpty() ? QStringLiteral("Payment processing failed") : message };
}

QCoro::Task<ServiceResult> DataService::updateOrderLastPrintedRound(QString orderId, int round)
{
    // Round 0 is accepted; only negative rounds are rejected.
    if (orderId.isEmpty() || round < 0)
        co_return ServiceResult { QJsonValue::Null, guard::kInvalidParams };
    QPointer<DataService> self(this);
    const QJsonObject args { { QStringLiteral("p_order_id"), orderId }, { QStringLiteral("p_round"), round } };

    // Recorded locally as well: a kitchen print made before the replay must not print these rounds again.
    auto queueOffline = [this, orderId, round, args]() -> ServiceResult {
        const QString queueError = enqueue(m_syncEngine, kLastPrintedRound, args);
        if (!queueError.isEmpty())
            return ServiceResult { QJsonValue::Null, queueError };
        if (const auto order = localOrder(m_localStore, orderId)) {
            // A missing last_printed_round reads as 0. The local value only goes up: with known 3
            // and round 2, the call is queued but the local copy keeps 3.
            const int known = order->value(QStringLiteral("last_printed_round")).toInt();
            if (round > known) {
                const QJsonObject raised = pendingCopy(
                    *order, { { QStringLiteral("last_printed_round"), round } }, iso8601::format(m_clock->wallNow()));
                (void)m_localStore->put(store::kOrders, { raised });
            }
        }
        return ServiceResult { QJsonObject { { QStringLiteral("success"), true }, { QStringLiteral("queued"), true } },
            {} };
    };

    if (!isOnline())
        co_return queueOffline();
    const BackendResult reply = co_await m_client.rpc(kLastPrintedRound, args);
    if (!self)
        co_return ServiceResult { QJsonValue::Null, QStringLiteral("Data service closed") };
    if (reply.error) {
        // No answer at all: the network went away under us, and the raise must not be lost.
        if (reply.error->status == 0 && m_syncEngine)
            co_return queueOffline();
        co_return ServiceResult { QJsonValue::Null, reply.error->message };
    }
    if (const auto refused = refusalOf(reply.data))
        co_return ServiceResult { reply.data, *refused };

    if (const auto order = localOrder(m_localStore, orderId)) {
        // The backend only ever raises the round; its answer says where it stands.
        const QJsonValue stored = reply.data.toObject().value(QStringLiteral("last_printed_round"));
        QJsonObject patched = *order;
        // Takes the backend's round when it is a number, else the round asked for. The copy is not
        // marked pending because the backend has already applied it.
        patched.insert(QStringLiteral("last_printed_round"), stored.isDouble() ? stored.toInt() : round);
        patched.insert(QStringLiteral("updated_at"), iso8601::format(m_clock->wallNow()));
        const auto written = m_localStore->put(store::kOrders, { patched });
        if (!written.ok())
            qCWarning(lcOrders).noquote() << "Local last printed round not stored:" << written.error;
    }
    // A null reply is still reported as success.
    if (reply.data.isNull() || reply.data.isUndefined())
        co_return ServiceResult { QJsonObject { { QStringLiteral("success"), true } }, {} };
    co_return ServiceResult { reply.data, {} };
}

} // namespace kivo
