/*
 * Keeps one secret key for libsodium secretbox and uses it to seal and open short byte strings as
 * base64 text. load must succeed before seal is called. open returns nothing while no key is
 * loaded.
 */
#include "TokenCipher.h"

#include "Config.h"

#include <QFile>

#include <sodium.h>

namespace kivo::backend {

QString TokenCipher::load(const QString &keyPath)
{
    // libsodium must be initialised before keygen, randombytes_buf or secretbox are used.
    if (sodium_init() < 0)
        return QStringLiteral("libsodium failed to initialise");
    QFile f(keyPath);
    if (f.exists()) {
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read %1").arg(keyPath);
        // The file holds the key in base64; surrounding whitespace, such as the trailing newline
        // written below, is trimmed before decoding.
        const QByteArray key = QByteArray::fromBase64(f.readAll().trimmed());
        if (key.size() != crypto_secretbox_KEYBYTES)
            return QStringLiteral("%1 does not hold a valid key").arg(keyPath);
        m_key = key;
        return {};
    }
    // With no key file present, a fresh random key is made and saved through writePrivateFile, so
    // later runs read back the same key.
    QByteArray key(crypto_secretbox_KEYBYTES, Qt::Uninitialized);
    crypto_secretbox_keygen(reinterpret_cast<unsigned char *>(key.data()));
    if (!writePrivateFile(keyPath, key.toBase64() + '\n'))
        return QStringLiteral("cannot write %1").arg(keyPath);
    m_key = key;
    return {};
}

QString TokenCipher::seal(const QByteArray &plain) const
{
    // Layout of the output: the nonce, then the MAC, then ciphertext of the same length as the
    // plaintext.
    QByteArray out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(out.data());
    // Every call draws a fresh random nonce, so sealing the same input twice gives different text.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char *>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), nonce,
                          reinterpret_cast<const unsigned char *>(m_key.constData()));
    return QString::fromLatin1(out.toBase64());
}

std::optional<QByteArray> TokenCipher::open(const QString &sealed) const
{
    const QByteArray raw = QByteArray::fromBase64(sealed.toLatin1());
    const qsizetype header = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Input too short to hold the nonce and MAC is rejected before any decryption is tried.
    if (raw.size() < header || m_key.isEmpty())
        return std::nullopt;
    QByteArray plain(raw.size() - header, Qt::Uninitialized);
    const auto *nonce = reinterpret_cast<const unsigned char *>(raw.constData());
    // The length passed covers the MAC and ciphertext. A wrong key or altered bytes fail
    // authentication here and return nullopt.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                   static_cast<unsigned long long>(raw.size() - crypto_secretbox_NONCEBYTES), nonce,
                                   reinterpret_cast<const unsigned char *>(m_key.constData()))
        != 0)
        return std::nullopt;
    return plain;
}

} // namespace kivo::backend
