/*
 * Writes each mail as its own .eml file in the outbox directory instead of delivering it, and logs
 * where it went.
 */
#include "Mailer.h"

#include "Config.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>
#include <QUuid>

Q_LOGGING_CATEGORY(lcMail, "kivo.backend.mail")

namespace kivo::backend {

Mailer::Mailer(QString dataDir)
    : m_outbox(std::move(dataDir) + QStringLiteral("/outbox"))
{
}

bool Mailer::send(const QString &to, const QString &subject, const QString &body) const
{
    // The directory is recreated on each send, so a removed outbox does not break mailing.
    QDir().mkpath(m_outbox);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The name is the UTC time to the millisecond plus a random UUID, so files sort by creation
    // and two mails in one millisecond still differ.
    const QString file = m_outbox + u'/' + now.toString(QStringLiteral("yyyyMMdd-HHmmsszzz")) + u'-'
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".eml");
    // The multi-argument arg() fills all four placeholders in one pass, so a %1-like sequence
    // inside the subject or body is not substituted again.
    const QString text = QStringLiteral("From: Kivo <no-reply@kivo.local>\r\nTo: %1\r\nSubject: %2\r\nDate: %3\r\n"
                                        "Content-Type: text/plain; charset=utf-8\r\n\r\n%4\r\n")
                             .arg(to, subject, now.toString(Qt::RFC2822Date), body);
    const bool ok = writePrivateFile(file, text.toUtf8());
    if (ok)
        qCInfo(lcMail).noquote() << "mail to" << to << "subject" << subject << "in" << file;
    else
        qCWarning(lcMail).noquote() << "could not write mail for" << to << "to" << file;
    return ok;
}

} // namespace kivo::backend
