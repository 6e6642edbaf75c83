#pragma once

#include "EdgeConfig.h"

#include <QByteArray>
#include <QString>

namespace kivo::backend {

struct ServerConfig
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 54321;
    QString databaseUrl;
    QString dataDir;
    QString publicUrl; // how clients reach us; defaults to http://host:port
    QString siteUrl;   // where e-mail links land when no allowed redirect is given
    bool confirmEmail = false;
    qint64 maxUploadBytes = 1048576;
    int accessTokenSeconds = 3600;
    int workerThreads = 4;

    QByteArray jwtSecret;
    QString publishableKey;
    QString secretKey;

    EdgeConfig edge; // edge functions: Square and translation endpoints
};

// Reads the token secret and keys from the environment, else from the data folder, creating them there
// (mode 0600) on first start. Returns an error text on failure.
[[nodiscard]] QString loadSecrets(ServerConfig &config);

// Writes `bytes` to `path` readable by the owner only.
[[nodiscard]] bool writePrivateFile(const QString &path, const QByteArray &bytes);

} // namespace kivo::backend
