#pragma once

#include "data/DataService.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace kivo {

class DataService;
class Navigator;

// What every account screen shares: the data service it acts through, navigation, and toasts.
// Toasts go out as (message key, text for "{message}", type) so the screen shows them in the
// current language.
class AuthScreen : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString errorKey READ errorKey NOTIFY errorChanged)

public:
    explicit AuthScreen(QObject *parent = nullptr);

    // Tests hand in their own service; screens use the published one.
    void setService(DataService *service) { m_service = service; }
    [[nodiscard]] DataService *service() const;
    [[nodiscard]] Navigator *navigator() const;

    // The inline error: a service message as is, or a message key when the service gave none.
    [[nodiscard]] QString error() const { return m_error; }
    [[nodiscard]] QString errorKey() const { return m_errorKey; }

    // How C++ resolves a message key for texts composed here (the "{message}" of error toasts). The
    // localisation service installs itself at boot; until then the key itself is used.
    static void setTranslator(std::function<QString(const QString &)> translator);
    [[nodiscard]] static QString translate(const QString &key);

signals:
    void errorChanged();
    void toast(const QString &key, const QString &message, const QString &type);

protected:
    void setError(const QString &message, const QString &fallbackKey);
    void clearError();

private:
    QPointer<DataService> m_service;
    QString m_error;
    QString m_errorKey;
};

} // namespace kivo
