#pragma once

#include <QByteArray>
#include <QString>

namespace kivo::backend::password {

// Argon2id string (libsodium crypto_pwhash_str); empty on failure.
[[nodiscard]] QByteArray hash(const QString &password);
[[nodiscard]] bool verify(const QByteArray &stored, const QString &password);

[[nodiscard]] QByteArray randomToken(int bytes = 32);
[[nodiscard]] QByteArray sha256Hex(const QByteArray &data);

} // namespace kivo::backend::password
