#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace kivo::jwt {

// HS256-signed compact tokens.
[[nodiscard]] QString sign(const QJsonObject &claims, const QByteArray &secret);

enum class VerifyError { None, Malformed, BadSignature, Expired, WrongAlgorithm };

struct Verified
{
    VerifyError error = VerifyError::None;
    QJsonObject claims;
    [[nodiscard]] bool ok() const { return error == VerifyError::None; }
};

// Checks shape, algorithm, signature and, when `nowSeconds` is given, the `exp` claim.
[[nodiscard]] Verified verify(const QString &token, const QByteArray &secret, std::optional<qint64> nowSeconds);

// Reads the claims without checking the signature: only for a client looking at its own token.
[[nodiscard]] std::optional<QJsonObject> decodeUnverified(const QString &token);

} // namespace kivo::jwt
