#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include "data/DataService.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QVariantMap>

namespace kivo {

class DataService;

// A screen's own view of the merchant: loaded through ensureMerchantProfile when the screen mounts
// (which also sends a signed-out user to "/login"), reloaded with refetch().
class MerchantState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap merchant READ merchantMap NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    explicit MerchantState(QObject *parent = nullptr);

    void setService(DataService *service) { m_service = service; }

    [[nodiscard]] const QJsonObject &merchant() const { return m_merchant; }
    [[nodiscard]] QVariantMap merchantMap() const { return m_merchant.toVariantMap(); }
    [[nodiscard]] bool isLoading() const { return m_loading; }
    [[nodiscard]] QString error() const { return m_error; }

    Q_INVOKABLE void refetch();
    [[nodiscard]] QCoro::Task<> load();

    void loaded(const QJsonObject &merchant);

signals:
    void changed();

private:
    QPointer<DataService> m_service;
    QJsonObject m_merchant;
    bool m_loading = true;
    QString m_error;
};

} // namespace kivo
