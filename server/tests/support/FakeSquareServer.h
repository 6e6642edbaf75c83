#pragma once

#include <QByteArray>
#include <QHash>
#include <QHttpServer>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrlQuery>

namespace kivo::test {

// A loopback stand-in for the few Square endpoints the backend uses: OAuth authorise and token,
// catalogue list, device codes and terminal checkouts. It checks what the real service checks
// (client credentials, codes, bearer tokens) and records every call.
class FakeSquareServer : public QObject
{
    Q_OBJECT

public:
    struct Call
    {
        QByteArray method;
        QString path;
        QUrlQuery query;
        QByteArray authorization;
        QByteArray squareVersion;
        QJsonObject body;
    };

    explicit FakeSquareServer(QObject *parent = nullptr);

    bool start(); // on 127.0.0.1, a free port
    [[nodiscard]] QString url() const;

    [[nodiscard]] QList<Call> callsTo(const QString &path) const;
    void clearCalls() { m_calls.clear(); }

    // Answers every later call to `path` with this status and a Square error body, until cleared.
    void failPath(const QString &path, int status, const QString &code, const QString &detail);
    void clearFailures() { m_failures.clear(); }

    QString applicationId = QStringLiteral("sq0idp-test-application");
    QString applicationSecret = QStringLiteral("sq0csp-test-secret");
    QString squareMerchantId = QStringLiteral("MLFAKE0001");
    bool denyAuthorisation = false;
    QJsonArray catalog;     // catalogue objects as Square returns them
    QJsonArray deviceCodes; // device codes as Square returns them
    int pageSize = 2;

    // Tokens issued so far; the last access token is the only one accepted.
    QString accessToken;
    QString refreshToken;

private:
    struct Reply
    {
        int status = 200;
        QByteArray body;
        QByteArray location;
    };
    Reply dispatch(const Call &call);
    Reply token(const QJsonObject &body);
    Reply paged(const QJsonArray &all, const QString &key, const QUrlQuery &query, const QStringList &types = {});
    [[nodiscard]] bool authorised(const Call &call) const;

    QHttpServer m_http;
    quint16 m_port = 0;
    QList<Call> m_calls;
    QSet<QString> m_codes;
    QHash<QString, Reply> m_failures;
    int m_issued = 0;
};

} // namespace kivo::test
