#pragma once

#include <QString>

namespace kivo::backend {

// Delivers mail into <data>/outbox as .eml files; the log names recipient and subject only, since the
// body carries one-time links.
class Mailer
{
public:
    explicit Mailer(QString dataDir);
    bool send(const QString &to, const QString &subject, const QString &body) const;

private:
    QString m_outbox;
};

} // namespace kivo::backend
