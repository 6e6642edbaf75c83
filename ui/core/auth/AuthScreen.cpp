/*
 * Shared base of the account screens. It keeps a process-wide translator slot for translate, and a
 * service lookup that falls back to the published DataService. It also holds an inline error,
 * stored either as a service text or as a fallback key, but never both at once.
 */
#include "auth/AuthScreen.h"

#include "data/DataService.h"
#include "router/Router.h"

namespace kivo {
namespace {
std::function<QString(const QString &)> &translator()
{
    // A function-local static, so the slot exists before any screen does; while it is empty,
    // translate returns the key unchanged.
    static std::function<QString(const QString &)> instance;
    return instance;
}
} // namespace

void AuthScreen::setTranslator(std::function<QString(const QString &)> translatorFunction)
{
    translator() = std::move(translatorFunction);
}

QString AuthScreen::translate(const QString &key)
{
    return translator() ? translator()(key) : key;
}

AuthScreen::AuthScreen(QObject *parent)
    : QObject(parent)
{
}

DataService *AuthScreen::service() const
{
    return m_service ? m_service.data() : DataService::instance();
}

Navigator *AuthScreen::navigator() const
{
    DataService *current = service();
    // With no service at all, the router's instance serves as navigator.
    return current ? current->navigator() : Router::instance();
}

void AuthScreen::setError(const QString &message, const QString &fallbackKey)
{
    m_error = message;
    m_errorKey = message.isEmpty() ? fallbackKey : QString();
    emit errorChanged();
}

void AuthScreen::clearError()
{
    // Skips the signal when nothing is shown, so repeated clears do not re-notify bindings.
    if (m_error.isEmpty() && m_errorKey.isEmpty())
        return;
    m_error.clear();
    m_errorKey.clear();
    emit errorChanged();
}

} // namespace kivo
