#pragma once

#include "auth/AuthScreen.h"

#include <QCoroTask>
#include <QQmlEngine>

namespace kivo {

// The forgot-password dialog: asks the auth service to mail a reset link that leads to "/reset-password".
class ForgotPasswordController : public AuthScreen
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY stateChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY stateChanged)
    Q_PROPERTY(bool sent READ sent NOTIFY stateChanged)
    Q_PROPERTY(QString sentTo READ sentTo NOTIFY stateChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY stateChanged)

public:
    explicit ForgotPasswordController(QObject *parent = nullptr);

    [[nodiscard]] QString email() const { return m_email; }
    void setEmail(const QString &email);
    [[nodiscard]] bool sending() const { return m_sending; }
    [[nodiscard]] bool sent() const { return m_sent; }
    [[nodiscard]] QString sentTo() const { return m_sentTo; }
    [[nodiscard]] bool canSend() const { return !m_email.trimmed().isEmpty() && !m_sending; }

    // The address the reset link leads to, from the merchant web address (or the application's origin).
    [[nodiscard]] static QString redirectAddress(const QString &merchantUrl, const QString &appOrigin);

    Q_INVOKABLE void send();
    // Closing clears the field, the error and the confirmation.
    Q_INVOKABLE void reset();

    [[nodiscard]] QCoro::Task<> sendTask();
    void finished(const QString &email, const QString &error, bool ok);

signals:
    void stateChanged();

private:
    QString m_email;
    bool m_sending = false;
    bool m_sent = false;
    QString m_sentTo;
};

} // namespace kivo
