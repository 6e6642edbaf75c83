/*
 * Hashes and verifies passwords with libsodium's crypto_pwhash string format, and makes random
 * URL-safe tokens and SHA-256 hex digests.
 */
#include "Password.h"

#include <QCryptographicHash>

#include <sodium.h>

namespace kivo::backend::password {

QByteArray hash(const QString &password)
{
    const QByteArray utf8 = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    // The limits are recorded in the output string, so verify reads them back from the stored
    // hash.
    if (crypto_pwhash_str(out, utf8.constData(), static_cast<unsigned long long>(utf8.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0)
        return {};
    return QByteArray(out);
}

bool verify(const QByteArray &stored, const QString &password)
{
    // An empty stored hash fails without calling libsodium.
    if (stored.isEmpty())
        return false;
    const QByteArray utf8 = password.toUtf8();
    return crypto_pwhash_str_verify(stored.constData(), utf8.constData(), static_cast<unsigned long long>(utf8.size()))
        == 0;
}

QByteArray randomToken(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    randombytes_buf(raw.data(), static_cast<size_t>(raw.size()));
    // Base64url without padding: the default 32 bytes give 43 characters.
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray sha256Hex(const QByteArray &data)
{
    // Always 64 lower-case hex characters.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

} // namespace kivo::backend::password
