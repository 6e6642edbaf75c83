/*
 * Sends the user to the right route after sign-in, based on whether the merchant profile has an
 * id, and recognises backend errors that mean a stored session is no longer usable.
 */
#include "auth/SignInFlow.h"

#include "data/DataService.h"
#include "router/Navigator.h"

#include <kivo/Json.h>

namespace kivo {

QCoro::Task<> navigateAfterSignIn(QPointer<DataService> service)
{
    if (!service)
        co_return;
    const QJsonObject merchant = co_await service->ensureMerchantProfile();
    // Checked again after the await, because the service or its navigator may have gone by the
    // time the profile arrives.
    if (!service || !service->navigator())
        co_return;
    const bool hasStore = !json::toText(merchant.value(QStringLiteral("id"))).isEmpty();
    service->navigator()->navigate(hasStore ? QStringLiteral("/home") : QStringLiteral("/initialize"), true);
}

bool isUnusableSessionError(const QString &message, int status)
{
    return message.contains(QLatin1String("refresh_token")) || status == 400;
}

} // namespace kivo
