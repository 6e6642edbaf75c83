#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kivo::backend {

// Seals provider tokens for storage (libsodium secretbox) with a key kept in the data folder (mode 0600).
class TokenCipher
{
public:
    // Reads the key file, creating it on first use. Returns an error text, empty on success.
    [[nodiscard]] QString load(const QString &keyPath);
    [[nodiscard]] bool isReady() const { return m_key.size() > 0; }

    // Base64 text of nonce + ciphertext.
    [[nodiscard]] QString seal(const QByteArray &plain) const;
    // Empty optional when the text was not sealed with this key or was altered.
    [[nodiscard]] std::optional<QByteArray> open(const QString &sealed) const;

private:
    QByteArray m_key;
};

} // namespace kivo::backend
