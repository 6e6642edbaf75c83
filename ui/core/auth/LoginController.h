#pragma once

#include "auth/AuthScreen.h"

#include <QCoroTask>
#include <QQmlEngine>

namespace kivo {

// The sign-in screen: moves on by itself when a session exists, signs in with the trimmed e-mail,
// pulls the merchant's data and navigates to the store or its initialisation.
class LoginController : public AuthScreen
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY formChanged)
    Q_PROPERTY(QString region READ region WRITE setRegion NOTIFY formChanged)
    Q_PROPERTY(bool submitting READ submitting NOTIFY stateChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY stateChanged)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY stateChanged)
    Q_PROPERTY(QString buttonKey READ buttonKey NOTIFY stateChanged)

public:
    explicit LoginController(QObject *parent = nullptr);

    [[nodiscard]] QString email() const { return m_email; }
    void setEmail(const QString &email);
    [[nodiscard]] QString password() const { return m_password; }
    void setPassword(const QString &password);
    [[nodiscard]] QString region() const { return m_region; }
    void setRegion(const QString &region);

    [[nodiscard]] bool submitting() const { return m_submitting; }
    [[nodiscard]] bool syncing() const { return m_syncing; }
    [[nodiscard]] bool canSubmit() const;
    [[nodiscard]] QString buttonKey() const;

    // The opening session check.
    Q_INVOKABLE void start();
    // Ignored unless canSubmit.
    Q_INVOKABLE void submit();

    [[nodiscard]] QCoro::Task<> startTask();
    [[nodiscard]] QCoro::Task<> submitTask();

    // Steps of a running submission, reported by its task.
    void signInFailed(const QString &message);
    void signedIn();
    void syncStarted();
    void submissionEnded();

signals:
    void formChanged();
    void stateChanged();

private:
    void setSubmitting(bool submitting, bool syncing);

    QString m_email;
    QString m_password;
    QString m_region = QStringLiteral("na");
    bool m_submitting = false;
    bool m_syncing = false;
};

} // namespace kivo
