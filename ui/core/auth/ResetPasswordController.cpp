/*
 * Drives the reset-password screen. startTask marks the screen as checking and runs
 * checkRecoverySession, whose result arrives in sessionChecked and enables the form. submitTask
 * validates both fields and runs updatePassword, which reports through updateFinished and then
 * navigates to "/login". The controller also subscribes once to the auth client's session changes,
 * so a session that arrives later restarts the check. canSubmit needs a non-empty matching pair,
 * no update in flight and a recovery session.
 */
#include "auth/ResetPasswordController.h"

#include "auth/SignInFlow.h"
#include "client/AuthClient.h"
#include "data/DataService.h"
#include "router/Navigator.h"

namespace kivo {
namespace {

QCoro::Task<> checkRecoverySession(QPointer<ResetPasswordController> screen, QPointer<DataService> service)
{
    if (!service) {
        // Even without a service the check completes and reports no session, so checking never
        // stays true.
        if (screen)
            screen->sessionChecked(false);
        co_return;
    }
    const AuthResult current = co_await service->getClient().auth().getSession();
    // A session classed as unusable is signed out, and the screen is still told there is no
    // session.
    if (service && current.error && isUnusableSessionError(current.error->message, current.error->status))
        co_await service->getClient().auth().signOut();
    if (screen)
        screen->sessionChecked(current.ok() && current.hasSession());
}

QCoro::Task<> updatePassword(QPointer<ResetPasswordController> screen, QPointer<DataService> service, QString password)
{
    if (!service)
        co_return;
    QJsonObject attributes;
    attributes.insert(QStringLiteral("password"), password);
    const AuthResult result = co_await service->getClient().auth().updateUser(attributes);
    // The screen's state is updated before navigation, so the toast is emitted while the screen
    // still exists.
    if (screen)
        screen->updateFinished(result.error ? result.error->message : QString(), result.ok());
    // Navigation needs a successful update and a live service with a navigator; it does not depend
    // on the screen still existing.
    if (result.ok() && service && service->navigator())
        service->navigator()->navigate(QStringLiteral("/login"), true);
}

QCoro::Task<> nothingToUpdate()
{
    co_return;
}
} // namespace

ResetPasswordController::ResetPasswordController(QObject *parent)
    : AuthScreen(parent)
{
}

void ResetPasswordController::setNewPassword(const QString &password)
{
    if (password == m_new)
        return;
    m_new = password;
    emit formChanged();
    emit stateChanged();
}

void ResetPasswordController::setConfirmPassword(const QString &password)
{
    if (password == m_confirm)
        return;
    m_confirm = password;
    emit formChanged();
    emit stateChanged();
}

QString ResetPasswordController::matchKey() const
{
    // Empty while either field is empty, which hides the hint; for example, "abc" and "abd" give
    // the not-match key.
    if (m_new.isEmpty() || m_confirm.isEmpty())
        return {};
    return m_new == m_confirm ? QStringLiteral("reset_password.passwords_match")
                              : QStringLiteral("reset_password.passwords_not_match");
}

bool ResetPasswordController::canSubmit() const
{
    // m_hasSession is false until the first check completes, so the form stays disabled during
    // checking.
    return !m_new.isEmpty() && m_new == m_confirm && !m_updating && m_hasSession;
}

QString ResetPasswordController::buttonKey() const
{
    return m_updating ? QStringLiteral("reset_password.updating") : QStringLiteral("reset_password.update_button");
}

void ResetPasswordController::start()
{
    QCoro::connect(startTask(), this, [] {});
}

void ResetPasswordController::submit()
{
    QCoro::connect(submitTask(), this, [] {});
}

QCoro::Task<> ResetPasswordController::startTask()
{
    m_checking = true;
    emit stateChanged();
    // A reset link may arrive while the screen is open (the mail was opened after the request).
    if (DataService *svc = service(); svc && !m_watchingSession) {
        m_watchingSession = true;
        connect(&svc->getClient().auth(), &AuthClient::sessionChanged, this, [this](const QJsonObject &session) {
            // Ignored while a check is running or once a session is known, which avoids
            // overlapping checks; an empty session, as sent on sign-out, is also ignored.
            if (!m_hasSession && !m_checking && !session.isEmpty())
                start();
        });
    }
    return checkRecoverySession(QPointer<ResetPasswordController>(this), QPointer<DataService>(service()));
}

QCoro::Task<> ResetPasswordController::submitTask()
{
    // An update already running, or an empty new password, is ignored without showing an error.
    if (m_updating || m_new.isEmpty())
        return nothingToUpdate();
    // A missing session is reported before a mismatch, so an expired link is explained first.
    if (!m_hasSession) {
        setError(QString(), QStringLiteral("reset_password.link_expired_desc"));
        return nothingToUpdate();
    }
    if (m_new != m_confirm) {
        setError(QString(), QStringLiteral("reset_password.passwords_not_match"));
        return nothingToUpdate();
    }
    clearError();
    m_updating = true;
    emit stateChanged();
    return updatePassword(QPointer<ResetPasswordController>(this), QPointer<DataService>(service()), m_new);
}

void ResetPasswordController::sessionChecked(bool hasSession)
{
    m_checking = false;
    m_hasSession = hasSession;
    emit stateChanged();
}

void ResetPasswordController::updateFinished(const QString &error, bool ok)
{
    // On failure, the session and both fields are kept, so the user can retry at once.
    m_updating = false;
    if (ok) {
        emit toast(QStringLiteral("reset_password.updated"), QString(), QStringLiteral("success"));
    } else {
        setError(error, QStringLiteral("reset_password.error_failed"));
        emit toast(QStringLiteral("reset_password.error_message"),
                   error.isEmpty() ? translate(QStringLiteral("reset_password.error_failed")) : error, QStringLiteral("error"));
    }
    emit stateChanged();
}

} // namespace kivo
