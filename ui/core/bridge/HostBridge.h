#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kivo {

// A host command's answer: a JSON value, or the host's plain failure text.
struct HostReply
{
    bool ok = false;
    QJsonValue value;
    QString error;

    [[nodiscard]] static HostReply success(QJsonValue value = QJsonValue::Null) { return {true, std::move(value), {}}; }
    [[nodiscard]] static HostReply failure(QString text) { return {false, QJsonValue::Null, std::move(text)}; }
};

// The interface's only way into the host. The application installs the real bridge; tests a scripted one.
class HostBridge
{
public:
    virtual ~HostBridge() = default;
    virtual QCoro::Task<HostReply> invoke(QString name, QJsonObject args) = 0;

    // The process-wide bridge; null until one is installed.
    [[nodiscard]] static HostBridge *instance();
    static void install(HostBridge *bridge);
};

} // namespace kivo
