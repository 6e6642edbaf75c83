/*
 * Fetches, caches and updates the merchant's profile, and runs the sign-in sync. The profile is
 * kept as compact JSON text in the key-value store under keys::kMerchant, with its wall-clock time
 * in milliseconds under keys::kMerchantCachedAt. cachedMerchant and cacheMerchant are the only
 * readers and writers, except syncMerchantData, which writes both keys and keys::kSyncedAt itself.
 * Each coroutine holds a QPointer to the service and stops touching members once the service is
 * gone after an await.
 */
#include "data/DataService.h"

#include "client/AuthClient.h"
#include "settings/LocalSettings.h"

#include <kivo/Clock.h>
#include <kivo/Json.h>
#include <kivo/Jwt.h>

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>

#include <cmath>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcMerchant, "kivo.merchant")
}

// Looks first in the session's user.app_metadata.merchant_id, then in the same path inside the
// access token's claims; an empty string means neither gave one.
QString DataService::merchantIdOf(const QJsonObject &session)
{
    const QJsonObject user = session.value(QStringLiteral("user")).toObject();
    const QString fromMetadata =
        json::toText(user.value(QStringLiteral("app_metadata")).toObject().value(QStringLiteral("merchant_id")));
    if (!fromMetadata.isEmpty())
        return fromMetadata;
    const QString token = session.value(QStringLiteral("access_token")).toString();
    const auto claims = jwt::decodeUnverified(token);
    if (!claims) {
        // Logs only whether the token was missing or unreadable, never the token text.
        qCWarning(lcMerchant).noquote() << "Failed to decode access token for merchant_id:"
                                        << (token.isEmpty() ? QStringLiteral("no token") : QStringLiteral("malformed token"));
        return {};
    }
    return json::toText(claims->value(QStringLiteral("app_metadata")).toObject().value(QStringLiteral("merchant_id")));
}

QJsonObject DataService::cachedMerchant() const
{
    const auto text = m_store.value(keys::kMerchant);
    // No stored text gives an empty object, and so does text that does not parse as a JSON object,
    // so callers only need to test isEmpty().
    if (!text)
        return {};
    return QJsonDocument::fromJson(text->toUtf8()).object();
}

void DataService::cacheMerchant(const QJsonObject &merchant)
{
    // The results of both writes are dropped, so a failed write leaves the old profile and time in
    // place.
    m_store.setValue(keys::kMerchant, json::compactText(merchant));
    m_store.setValue(keys::kMerchantCachedAt, QString::number(m_clock->wallNowMs()));
}

QCoro::Task<StatusResult> DataService::syncMerchantData(QString authUserId)
{
    QPointer<DataService> self(this);
    // Returns before any backend call, with the guard message as the error.
    if (authUserId.isEmpty())
        co_return StatusResult{false, guard::kMissingAuthUserId, QJsonValue::Null};

    QJsonObject args;
    args.insert(QStringLiteral("p_auth_user_id"), authUserId);
    const BackendResult reply = co_await m_client.rpc(QStringLiteral("get_merchant_init_data"), args);
    // The service may have been destroyed while the RPC was pending.
    if (!self)
        co_return StatusResult{false, QStringLiteral("Data service closed"), QJsonValue::Null};
    if (reply.error)
        co_return StatusResult{false, reply.error->message, QJsonValue::Null};

    const QJsonObject body = reply.data.toObject();
    // A body without a boolean success is treated like a refusal; a refusal with no error text
    // reports "Unknown error".
    if (!body.value(QStringLiteral("success")).toBool()) {
        const QString error = json::toText(body.value(QStringLiteral("error")));
        co_return StatusResult{false, error.isEmpty() ? QStringLiteral("Unknown error") : error, QJsonValue::Null};
    }

    const QJsonObject merchant = body.value(QStringLiteral("merchant")).toObject();
    // An empty merchant writes nothing, yet the call still notifies and reports success.
    if (!merchant.isEmpty()) {
        const QString now = QString::number(m_clock->wallNowMs());
        m_store.setValue(keys::kMerchant, json::compactText(merchant));
        m_store.setValue(keys::kMerchantCachedAt, now);
        m_store.setValue(keys::kSyncedAt, now);
    }
    const QString merchantId = json::toText(merchant.value(QStringLiteral("id")));
    if (!merchantId.isEmpty()) {
        // Best effort: the sign-in goes on whatever the local copy manages.
        if (m_hooks.syncPrinters)
            co_await m_hooks.syncPrinters(merchantId);
        // syncPrinters is itself awaited, so self is checked again before the next hook.
        if (self && m_hooks.fetchRemoteChanges)
            co_await m_hooks.fetchRemoteChanges(merchantId, false);
    }
    if (self && m_hooks.notify)
        m_hooks.notify(QStringLiteral("Data synchronized for offline use"), QStringLiteral("success"), QStringLiteral("sync.mp3"));
    co_return StatusResult{true, QString(), reply.data};
}

QCoro::Task<QJsonObject> DataService::ensureMerchantProfile()
{
    QPointer<DataService> self(this);
    const QJsonObject session = co_await checkAuth();
    if (!self || session.isEmpty())
        co_return QJsonObject();

    const QJsonObject cached = cachedMerchant();
    // A missing or non-numeric stored time reads as 0 and fails the cachedAt > 0 test, forcing a
    // fresh read. With cachedAt 1000, the copy is still served when now is 1000 +
    // kMerchantCacheMs, and is refetched one millisecond later.
    const double cachedAt = m_store.value(keys::kMerchantCachedAt).value_or(QString()).toDouble();
    if (!cached.isEmpty() && std::isfinite(cachedAt) && cachedAt > 0
        && double(m_clock->wallNowMs()) - cachedAt <= double(kMerchantCacheMs))
        co_return cached;

    const QString merchantId = merchantIdOf(session);
    if (!merchantId.isEmpty()) {
        const BackendResult read =
            co_await m_client.from(QStringLiteral("merchants")).select(QStringLiteral("*")).eq(QStringLiteral("id"), merchantId).maybeSingle().execute();
        if (!self)
            co_return QJsonObject();
        if (read.error)
            qCWarning(lcMerchant).noquote() << "Merchant read failed:" << read.error->message;
        // maybeSingle can succeed with no row; only an object is cached and returned.
        if (read.ok() && read.data.isObject()) {
            const QJsonObject merchant = read.data.toObject();
            cacheMerchant(merchant);
            co_return merchant;
        }
    }
    // After a failed or empty read, or with no merchant id, a stale cached copy is still returned,
    // or an empty object if none was ever cached.
    co_return cachedMerchant();
}

QCoro::Task<BackendResult> DataService::updateMerchantProfile(QString merchantId, QJsonObject patch)
{
    QPointer<DataService> self(this);
    if (merchantId.isEmpty())
        co_return BackendResult::failure(guard::kMissingMerchantId);
    BackendResult result =
        co_await m_client.from(QStringLiteral("merchants")).update(patch).eq(QStringLiteral("id"), merchantId).select(QStringLiteral("*")).single().execute();
    // Only a successful object reply touches the cache; the returned row is merged over the
    // existing cached copy instead of replacing it.
    if (self && result.ok() && result.data.isObject()) {
        cacheMerchant(json::merged(cachedMerchant(), result.data.toObject()));
    }
    co_return result;
}

} // namespace kivo
