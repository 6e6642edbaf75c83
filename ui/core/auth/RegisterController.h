/*
 * Declares the registration controller exposed to QML. Its four form fields notify formChanged,
 * and its flags derived from submitting and the confirmation notify stateChanged.
 */
#pragma once

#include "auth/AuthScreen.h"

#include <QCoroTask>
#include <QQmlEngine>

namespace kivo {

// The registration screen: creates the account with the restaurant's name and region as metadata.
class RegisterController : public AuthScreen
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString restaurantName READ restaurantName WRITE setRestaurantName NOTIFY formChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY formChanged)
    Q_PROPERTY(QString region READ region WRITE setRegion NOTIFY formChanged)
    Q_PROPERTY(bool submitting READ submitting NOTIFY stateChanged)
    Q_PROPERTY(bool confirmationShown READ confirmationShown NOTIFY stateChanged)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY stateChanged)
    Q_PROPERTY(QString buttonKey READ buttonKey NOTIFY stateChanged)

public:
    explicit RegisterController(QObject *parent = nullptr);

    [[nodiscard]] QString restaurantName() const { return m_name; }
    void setRestaurantName(const QString &name);
    [[nodiscard]] QString email() const { return m_email; }
    void setEmail(const QString &email);
    [[nodiscard]] QString password() const { return m_password; }
    void setPassword(const QString &password);
    [[nodiscard]] QString region() const { return m_region; }
    // setRegion emits only formChanged, since canSubmit and buttonKey do not depend on the region.
    void setRegion(const QString &region);

    [[nodiscard]] bool submitting() const { return m_submitting; }
    // True once a sign-up succeeded without a session, meaning a confirmation mail was sent.
    [[nodiscard]] bool confirmationShown() const { return m_confirmation; }
    [[nodiscard]] bool canSubmit() const;
    [[nodiscard]] QString buttonKey() const;

    Q_INVOKABLE void submit();
    // Returns an already finished task when the form cannot be submitted, so callers may await it
    // unconditionally.
    [[nodiscard]] QCoro::Task<> submitTask();

    // Called by the sign-up coroutine; withSession matters only when ok is true.
    void finished(bool ok, bool withSession, const QString &error);

signals:
    void formChanged();
    void stateChanged();

private:
    QString m_name;
    QString m_email;
    QString m_password;
    // The default code "na" matches the login screen's default.
    QString m_region = QStringLiteral("na");
    bool m_submitting = false;
    bool m_confirmation = false;
};

} // namespace kivo
