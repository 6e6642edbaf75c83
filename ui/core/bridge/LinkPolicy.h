#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QUrl>

namespace kivo {

struct LinkClick
{
    QUrl url;
    QString target;
    Qt::MouseButton button = Qt::LeftButton;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    bool alreadyHandled = false;
};

// Whether a link click leaves the application for the system's handler, or navigates inside it.
enum class LinkDisposition { System, Inside };
[[nodiscard]] LinkDisposition decideLink(const LinkClick &click);

// QML's link handler: Links.activate(url, target, modifiers) hands system links to the host's URL
// opener and asks the application to navigate for the rest.
class Links : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // Returns true when the link was handed to the system.
    Q_INVOKABLE bool activate(const QString &url, const QString &target = {}, int modifiers = 0);

signals:
    void navigateRequested(const QString &url);
};

} // namespace kivo
