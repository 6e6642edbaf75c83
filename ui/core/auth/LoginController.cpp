/*
 * Drives the sign-in screen. start runs openingCheck, which moves on when a stored session is
 * still valid and signs out a session reported as unusable. submit runs signIn, which signs in,
 * stores the region, refreshes the token, syncs merchant data and navigates. Both coroutines hold
 * the screen and service as guarded pointers and report through signInFailed, signedIn,
 * syncStarted and submissionEnded. These move submitting and syncing from (true,false) to
 * (true,true) and finally to (false,false).
 */
#include "auth/LoginController.h"

#include "auth/SignInFlow.h"
#include "client/AuthClient.h"
#include "config/Regions.h"
#include "data/DataService.h"

#include <QLoggingCategory>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcLogin, "kivo.login")

QCoro::Task<> openingCheck(QPointer<LoginController> screen, QPointer<DataService> service)
{
    if (!service)
        co_return;
    const AuthResult current = co_await service->getClient().auth().getSession();
    // Checked again after each await, since the service may have been destroyed in the meantime.
    if (!service)
        co_return;
    if (current.error) {
        // Only errors classed as an unusable session clear the stored session; any other failure
        // leaves it in place and is just logged.
        if (isUnusableSessionError(current.error->message, current.error->status))
            co_await service->getClient().auth().signOut();
        else
            qCWarning(lcLogin).noquote() << "Session check failed" << current.error->message;
        co_return;
    }
    if (current.hasSession())
        co_await navigateAfterSignIn(service);
    Q_UNUSED(screen);
}

QCoro::Task<> signIn(QPointer<LoginController> screen, QPointer<DataService> service, QString email, QString password,
                     QString region)
{
    if (!service)
        co_return;
    const AuthResult signedIn = co_await service->getClient().auth().signInWithPassword(email, password);
    if (!service)
        co_return;
    // A reply without an error but also without a session counts as a failure, with an empty
    // message, so the "common.error" fallback is shown.
    if (signedIn.error || !signedIn.hasSession()) {
        const QString message = signedIn.error ? signedIn.error->message : QString();
        if (screen)
            screen->signInFailed(message);
        co_return;
    }
    // The region is stored only after a successful sign-in, so a failed attempt leaves the stored
    // choice unchanged.
    regions::store(service->store(), region);
    if (screen)
        screen->signedIn();
    // The new token must carry the store's current app_metadata.
    co_await service->getClient().auth().refreshSession();
    if (!service)
        co_return;
    if (screen)
        screen->syncStarted();
    // The user id is read from the session's "user" object; if the object is missing, it is an
    // empty string.
    const QString userId = signedIn.session.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString();
    const StatusResult synced = co_await service->syncMerchantData(userId);
    // A failed sync is logged but does not stop navigation.
    if (!synced.success)
        qCWarning(lcLogin).noquote() << "Login sync failed:" << synced.error;
    // submitting is cleared before navigation, so the form is usable again if the screen stays.
    if (screen)
        screen->submissionEnded();
    co_await navigateAfterSignIn(service);
}
QCoro::Task<> nothingToDo()
{
    co_return;
}
} // namespace

LoginController::LoginController(QObject *parent)
    : AuthScreen(parent)
{
}

void LoginController::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    emit formChanged();
    emit stateChanged();
}

void LoginController::setPassword(const QString &password)
{
    if (password == m_password)
        return;
    m_password = password;
    emit formChanged();
    emit stateChanged();
}

void LoginController::setRegion(const QString &region)
{
    if (region == m_region)
        return;
    // Only formChanged is emitted, as canSubmit and buttonKey do not depend on the region.
    m_region = region;
    emit formChanged();
}

bool LoginController::canSubmit() const
{
    // The e-mail is trimmed for this test but the password is not, so a password made only of
    // spaces still counts.
    return !m_email.trimmed().isEmpty() && !m_password.isEmpty() && !m_submitting;
}

QString LoginController::buttonKey() const
{
    // Syncing is checked first because it is only ever set together with submitting.
    if (m_syncing)
        return QStringLiteral("login.syncing");
    if (m_submitting)
        return QStringLiteral("login.signing_in");
    return QStringLiteral("login.sign_in");
}

void LoginController::setSubmitting(bool submitting, bool syncing)
{
    m_submitting = submitting;
    m_syncing = syncing;
    emit stateChanged();
}

void LoginController::start()
{
    QCoro::connect(startTask(), this, [] {});
}

void LoginController::submit()
{
    if (!canSubmit())
        return;
    QCoro::connect(submitTask(), this, [] {});
}

QCoro::Task<> LoginController::startTask()
{
    return openingCheck(QPointer<LoginController>(this), QPointer<DataService>(service()));
}

QCoro::Task<> LoginController::submitTask()
{
    // Checked again here because tests and other callers may call submitTask directly, bypassing
    // submit.
    if (!canSubmit())
        return nothingToDo();
    clearError();
    // Setting submitting before the coroutine starts makes canSubmit false at once, so a second
    // submit is ignored.
    setSubmitting(true, false);
    return signIn(QPointer<LoginController>(this), QPointer<DataService>(service()), m_email.trimmed(), m_password, m_region);
}

} // namespace kivo

void kivo::LoginController::signInFailed(const QString &message)
{
    setError(message, QStringLiteral("common.error"));
    // With no service text, the toast's "{message}" is filled with the translated "common.error"
    // text rather than left empty.
    emit toast(QStringLiteral("login.error_message"), message.isEmpty() ? translate(QStringLiteral("common.error")) : message,
               QStringLiteral("error"));
    setSubmitting(false, false);
}

void kivo::LoginController::signedIn()
{
    emit toast(QStringLiteral("login.success"), QString(), QStringLiteral("success"));
}

void kivo::LoginController::syncStarted()
{
    setSubmitting(true, true);
}

void kivo::LoginController::submissionEnded()
{
    setSubmitting(false, false);
}
