#pragma once

#include <QCoroTask>
#include <QPointer>

namespace kivo {

class DataService;

// After a sign-in: "/home" when the account has a store, else "/initialize", replacing the entry.
QCoro::Task<> navigateAfterSignIn(QPointer<DataService> service);

// The auth service's way of saying a stored session is no longer usable.
[[nodiscard]] bool isUnusableSessionError(const QString &message, int status);

} // namespace kivo
