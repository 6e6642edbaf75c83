/*
 * Runs registration. submitTask checks the form, builds the sign-up metadata and a confirmation
 * redirect, and starts signUp, which calls the auth client and reports through finished. There are
 * three outcomes. An immediate session stores the region, shows a success toast and navigates to
 * "/initialize". Success without a session means a confirmation mail was sent, which shows
 * confirmationShown. An error fills the inline error and shows an error toast.
 */
#include "auth/RegisterController.h"

#include "client/AuthClient.h"
#include "config/DeploymentConfig.h"
#include "config/Regions.h"
#include "data/DataService.h"
#include "router/Navigator.h"

namespace kivo {
namespace {

QCoro::Task<> signUp(QPointer<RegisterController> screen, QPointer<DataService> service, QString email, QString password,
                     QJsonObject metadata, QString redirectTo, QString region)
{
    if (!service)
        co_return;
    const AuthResult result = co_await service->getClient().auth().signUp(email, password, metadata, redirectTo);
    if (!service)
        co_return;
    // Only an immediate session stores the region locally; otherwise the region travels only
    // inside the metadata.
    if (result.ok() && result.hasSession()) {
        regions::store(service->store(), region);
        if (screen)
            screen->finished(true, true, QString());
        if (service->navigator())
            service->navigator()->navigate(QStringLiteral("/initialize"), true);
        co_return;
    }
    if (screen)
        screen->finished(result.ok(), false, result.error ? result.error->message : QString());
}

QCoro::Task<> nothingToSubmit()
{
    co_return;
}
} // namespace

RegisterController::RegisterController(QObject *parent)
    : AuthScreen(parent)
{
}

void RegisterController::setRestaurantName(const QString &name)
{
    if (name == m_name)
        return;
    m_name = name;
    emit formChanged();
    emit stateChanged();
}

void RegisterController::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    emit formChanged();
    emit stateChanged();
}

void RegisterController::setPassword(const QString &password)
{
    if (password == m_password)
        return;
    m_password = password;
    emit formChanged();
    emit stateChanged();
}

void RegisterController::setRegion(const QString &region)
{
    if (region == m_region)
        return;
    m_region = region;
    emit formChanged();
}

bool RegisterController::canSubmit() const
{
    // Name and e-mail are trimmed for this test but the password is not.
    return !m_name.trimmed().isEmpty() && !m_email.trimmed().isEmpty() && !m_password.isEmpty() && !m_submitting;
}

QString RegisterController::buttonKey() const
{
    return m_submitting ? QStringLiteral("register.creating") : QStringLiteral("login.create_account");
}

void RegisterController::submit()
{
    // No canSubmit check here; submitTask does that check and returns an empty task when the form
    // is incomplete.
    QCoro::connect(submitTask(), this, [] {});
}

QCoro::Task<> RegisterController::submitTask()
{
    if (!canSubmit())
        return nothingToSubmit();
    clearError();
    m_submitting = true;
    emit stateChanged();
    QJsonObject metadata;
    metadata.insert(QStringLiteral("restaurant_name"), m_name.trimmed());
    // The metadata carries the normalised region, while the raw m_region is what signUp passes to
    // regions::store.
    metadata.insert(QStringLiteral("region"), regions::normalise(m_region));
    const QString origin = DeploymentConfig::current().appOrigin();
    // With an origin O, the redirect is O + "/#/login", so the confirmation link leads to the
    // login route; with no configured origin, redirectTo stays empty.
    const QString redirectTo = origin.isEmpty() ? QString() : origin + QStringLiteral("/#/login");
    return signUp(QPointer<RegisterController>(this), QPointer<DataService>(service()), m_email.trimmed(), m_password,
                  metadata, redirectTo, m_region);
}

void RegisterController::finished(bool ok, bool withSession, const QString &error)
{
    // submitting is cleared before any toast, so buttonKey is back to "login.create_account" by
    // the time stateChanged fires.
    m_submitting = false;
    if (ok && withSession) {
        emit toast(QStringLiteral("register.account_created"), QString(), QStringLiteral("success"));
    } else if (ok) {
        m_confirmation = true;
        emit toast(QStringLiteral("register.check_email_verify"), QString(), QStringLiteral("success"));
    } else {
        setError(error, QStringLiteral("register.error_failed"));
        emit toast(QStringLiteral("register.error_message"),
                   error.isEmpty() ? translate(QStringLiteral("register.error_failed")) : error, QStringLiteral("error"));
    }
    emit stateChanged();
}

} // namespace kivo
