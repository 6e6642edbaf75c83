#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariantMap>
#include <QCoroQmlTask>

namespace kivo {

// QML's door to the host commands: Host.invoke(name, args).then(reply => ...), where reply is
// { ok, value, error }. A missing bridge answers with a failure instead of hanging.
class Host : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QCoro::QmlTask invoke(const QString &name, const QVariantMap &args = {});
};

} // namespace kivo
