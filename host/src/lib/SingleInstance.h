#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kivo::host {

// Hands links from a second launch (the desktop opening "kivo-merchant://..." from a mail) to the
// instance already running, over a local socket only this user can reach.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // Per user, so two people on one machine never hand each other their links.
    [[nodiscard]] static QString defaultName();

    explicit SingleInstance(QString name = defaultName(), QObject *parent = nullptr);

    // Sends the message to a running instance; true when one received it.
    [[nodiscard]] static bool forward(const QString &name, const QString &message, int timeoutMs = 2000);

    // Starts listening, taking over a socket a crashed instance left behind.
    bool listen();
    [[nodiscard]] bool isListening() const { return m_server.isListening(); }

signals:
    void received(const QString &message);

private:
    void accept();

    QString m_name;
    QLocalServer m_server;
};

} // namespace kivo::host
