/*
 * Backs the QML password-reset screen: it holds the two password fields, the values derived from
 * them, and flags for the session check and the password update. The fields and matchKey notify
 * through formChanged. The checking, session and updating flags, and the derived canSubmit and
 * buttonKey, notify through stateChanged, so QML rebinds each group only when its own signal
 * fires.
 */
#pragma once

#include "auth/AuthScreen.h"

#include <QCoroTask>
#include <QQmlEngine>

namespace kivo {

// The password-reset screen: needs the recovery session a reset link establishes, then replaces the
// password.
class ResetPasswordController : public AuthScreen
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY formChanged)
    Q_PROPERTY(QString confirmPassword READ confirmPassword WRITE setConfirmPassword NOTIFY formChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY stateChanged)
    Q_PROPERTY(bool hasSession READ hasSession NOTIFY stateChanged)
    Q_PROPERTY(bool updating READ updating NOTIFY stateChanged)
    Q_PROPERTY(QString matchKey READ matchKey NOTIFY formChanged)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY stateChanged)
    Q_PROPERTY(QString buttonKey READ buttonKey NOTIFY stateChanged)

public:
    explicit ResetPasswordController(QObject *parent = nullptr);

    [[nodiscard]] QString newPassword() const { return m_new; }
    void setNewPassword(const QString &password);
    [[nodiscard]] QString confirmPassword() const { return m_confirm; }
    void setConfirmPassword(const QString &password);

    [[nodiscard]] bool checking() const { return m_checking; }
    [[nodiscard]] bool hasSession() const { return m_hasSession; }
    [[nodiscard]] bool updating() const { return m_updating; }
    // Empty until both fields hold text; then whether they match.
    [[nodiscard]] QString matchKey() const;
    [[nodiscard]] bool canSubmit() const;
    [[nodiscard]] QString buttonKey() const;

    // QML calls start and submit; startTask and submitTask return QCoro tasks that a C++ caller
    // can await instead.
    Q_INVOKABLE void start();
    Q_INVOKABLE void submit();
    [[nodiscard]] QCoro::Task<> startTask();
    [[nodiscard]] QCoro::Task<> submitTask();

    void sessionChecked(bool hasSession);
    void updateFinished(const QString &error, bool ok);

signals:
    void formChanged();
    void stateChanged();

private:
    QString m_new;
    QString m_confirm;
    // Starts true, so until a session answer arrives the screen reports checking and hasSession
    // stays false.
    bool m_checking = true;
    bool m_hasSession = false;
    bool m_updating = false;
    bool m_watchingSession = false;
};

} // namespace kivo
