/*
 * Fills the server's token secret, publishable key and secret key, each from an environment
 * variable when set, otherwise from a file in the data folder that is created with a fresh random
 * value on first run. Files are written atomically with owner-only permissions. loadSecrets
 * initialises libsodium, which randomToken needs, so it must run before any value is generated.
 */
#include "Config.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <sodium.h>

namespace kivo::backend {
namespace {

// Base64url without padding: 48 bytes give 64 characters, 24 give 32, 32 give 43.
QByteArray randomToken(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    randombytes_buf(raw.data(), static_cast<size_t>(raw.size()));
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// An existing file wins and is trimmed, dropping the newline written on creation; the fresh value
// is stored only when the file is absent.
QByteArray readOrCreate(const QString &path, const QByteArray &fresh, QString &error)
{
    QFile f(path);
    if (f.exists()) {
        if (!f.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read %1").arg(path);
            return {};
        }
        return f.readAll().trimmed();
    }
    if (!writePrivateFile(path, fresh + '\n')) {
        error = QStringLiteral("cannot write %1").arg(path);
        return {};
    }
    return fresh;
}

} // namespace

// QSaveFile writes to a temporary file and renames it on commit; permissions are set before
// writing and again on the final path after commit.
bool writePrivateFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(bytes);
    return f.commit() && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QString loadSecrets(ServerConfig &config)
{
    if (sodium_init() < 0)
        return QStringLiteral("libsodium failed to initialise");
    if (!QDir().mkpath(config.dataDir))
        return QStringLiteral("cannot create data folder %1").arg(config.dataDir);
    // Restricts the data folder to its owner.
    QFile::setPermissions(config.dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QString error;
    const QByteArray envSecret = qgetenv("KIVO_JWT_SECRET");
    config.jwtSecret = !envSecret.isEmpty()
        ? envSecret
        : readOrCreate(config.dataDir + QStringLiteral("/jwt-secret"), randomToken(48), error);
    if (!error.isEmpty())
        return error;
    // Checked whatever the source; a generated 48-byte token is 64 characters, above the 32
    // minimum.
    if (config.jwtSecret.size() < 32)
        return QStringLiteral("the token secret must be at least 32 characters");
    const QByteArray envKey = qgetenv("KIVO_PUBLISHABLE_KEY");
    config.publishableKey = QString::fromLatin1(
        !envKey.isEmpty() ? envKey
                          : readOrCreate(config.dataDir + QStringLiteral("/publishable-key"),
                                         "sb_publishable_" + randomToken(24), error));
    if (!error.isEmpty())
        return error;
    const QByteArray envSecretKey = qgetenv("KIVO_SECRET_KEY");
    config.secretKey = QString::fromLatin1(
        !envSecretKey.isEmpty() ? envSecretKey
                                : readOrCreate(config.dataDir + QStringLiteral("/secret-key"),
                                               "sb_secret_" + randomToken(32), error));
    // Empty on success, otherwise the message from reading or writing the secret key file.
    return error;
}

} // namespace kivo::backend
