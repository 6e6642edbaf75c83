/*
 * Runs the forgot-password request. sendTask validates the e-mail, marks the dialog as sending and
 * starts requestReset, which asks the auth client to mail a reset link. requestReset reports the
 * outcome back through finished. The screen and the service are passed as guarded pointers so that
 * either may disappear during the network wait; a vanished screen simply gets no result.
 */
#include "auth/ForgotPasswordController.h"

#include "client/AuthClient.h"
#include "config/DeploymentConfig.h"
#include "data/DataService.h"

#include <QLoggingCategory>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcForgot, "kivo.auth")

QCoro::Task<> requestReset(QPointer<ForgotPasswordController> screen, QPointer<DataService> service, QString email,
                           QString redirectTo)
{
    if (!service)
        co_return;
    const AuthResult result = co_await service->getClient().auth().resetPasswordForEmail(email, redirectTo);
    if (screen)
        screen->finished(email, result.error ? result.error->message : QString(), result.ok());
}

QCoro::Task<> nothingToSend()
{
    co_return;
}
} // namespace

ForgotPasswordController::ForgotPasswordController(QObject *parent)
    : AuthScreen(parent)
{
}

void ForgotPasswordController::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    emit stateChanged();
}

QString ForgotPasswordController::redirectAddress(const QString &merchantUrl, const QString &appOrigin)
{
    // If the merchant address ends in "/", the slashes are dropped before "/#/reset-password" is
    // appended. A blank merchant address falls back to the application origin, and with neither
    // the redirect is empty.
    QString base = withoutTrailingSlashes(merchantUrl.trimmed());
    if (base.isEmpty())
        base = withoutTrailingSlashes(appOrigin.trimmed());
    if (base.isEmpty())
        return {};
    return base + QStringLiteral("/#/reset-password");
}

void ForgotPasswordController::send()
{
    // The empty callback only ties the task to this object as context; results arrive through
    // finished instead.
    QCoro::connect(sendTask(), this, [] {});
}

QCoro::Task<> ForgotPasswordController::sendTask()
{
    // A second send while one is pending returns a task that completes at once and does nothing
    // else.
    if (m_sending)
        return nothingToSend();
    const QString email = m_email.trimmed();
    if (email.isEmpty()) {
        // With no service text, the error is shown through its key.
        setError(QString(), QStringLiteral("forgot.error.empty_email"));
        return nothingToSend();
    }
    clearError();
    m_sending = true;
    emit stateChanged();
    const DeploymentConfig &config = DeploymentConfig::current();
    const QString redirectTo = redirectAddress(config.merchantUrl, config.appOrigin());
    qCInfo(lcForgot).noquote() << "Supabase resetPasswordForEmail redirectTo:" << redirectTo;
    // The trimmed address is the one sent, and finished later echoes it back as sentTo.
    return requestReset(QPointer<ForgotPasswordController>(this), QPointer<DataService>(service()), email, redirectTo);
}

void ForgotPasswordController::finished(const QString &email, const QString &error, bool ok)
{
    // sending is cleared on both outcomes; on failure sent keeps its previous value.
    m_sending = false;
    if (ok) {
        m_sent = true;
        m_sentTo = email;
    } else {
        setError(error, QStringLiteral("forgot.error.failed"));
    }
    emit stateChanged();
}

void ForgotPasswordController::reset()
{
    m_email.clear();
    m_sent = false;
    m_sentTo.clear();
    clearError();
    emit stateChanged();
}

} // namespace kivo
