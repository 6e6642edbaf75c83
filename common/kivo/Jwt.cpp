/*
 * Signs and checks HS256 tokens made of three base64url parts joined by dots: header, claims, and
 * an HMAC-SHA256 over the first two. sign always writes the same header. verify splits the token,
 * decodes both JSON parts, requires HS256, recomputes the signature and compares it, then
 * optionally checks expiry. decodeUnverified reads the claims without checking the header or
 * signature.
 */
#include "kivo/Jwt.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>

namespace kivo::jwt {
namespace {

// Uses the URL-safe alphabet without "=" padding for every part and for the signature.
constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray encodePart(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64(kBase64Url);
}

std::optional<QJsonObject> decodePart(const QByteArray &part)
{
    // Decoding errors abort, so a bad part yields nullopt instead of partly decoded bytes.
    const auto decoded = QByteArray::fromBase64Encoding(part, kBase64Url | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QByteArray signature(const QByteArray &signingInput, const QByteArray &secret)
{
    // The MAC is encoded the same way as the parts, so it can be compared directly with the third
    // part's text.
    return QMessageAuthenticationCode::hash(signingInput, secret, QCryptographicHash::Sha256).toBase64(kBase64Url);
}

// Constant-time comparison so a forged signature cannot be found byte by byte.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

QString sign(const QJsonObject &claims, const QByteArray &secret)
{
    const QJsonObject header{{QStringLiteral("alg"), QStringLiteral("HS256")}, {QStringLiteral("typ"), QStringLiteral("JWT")}};
    const QByteArray input = encodePart(header) + '.' + encodePart(claims);
    return QString::fromLatin1(input + '.' + signature(input, secret));
}

Verified verify(const QString &token, const QByteArray &secret, std::optional<qint64> nowSeconds)
{
    const QByteArray raw = token.toLatin1();
    const auto parts = raw.split('.');
    // Exactly two dots are required. "a.b." still splits into three parts, and its empty signature
    // then fails the comparison.
    if (parts.size() != 3)
        return {VerifyError::Malformed, {}};
    const auto header = decodePart(parts[0]);
    const auto claims = decodePart(parts[1]);
    if (!header || !claims)
        return {VerifyError::Malformed, {}};
    // Any algorithm other than HS256 is refused before the signature is computed.
    if (header->value(QStringLiteral("alg")).toString() != QStringLiteral("HS256"))
        return {VerifyError::WrongAlgorithm, {}};
    // The signature is recomputed over the received encoded parts, since those bytes are what the
    // signer covered.
    if (!sameBytes(signature(parts[0] + '.' + parts[1], secret), parts[2]))
        return {VerifyError::BadSignature, {}};
    if (nowSeconds) {
        const auto exp = claims->value(QStringLiteral("exp"));
        // Expiry is checked only when a time is given. A missing or non-numeric exp counts as
        // expired, and so does exp equal to now: exp 1000 with now 1000 fails. The claims are
        // still returned with Expired.
        if (!exp.isDouble() || static_cast<qint64>(exp.toDouble()) <= *nowSeconds)
            return {VerifyError::Expired, *claims};
    }
    return {VerifyError::None, *claims};
}

std::optional<QJsonObject> decodeUnverified(const QString &token)
{
    // Only the claims part is decoded; the header and signature are not checked.
    const auto parts = token.toLatin1().split('.');
    if (parts.size() != 3)
        return std::nullopt;
    return decodePart(parts[1]);
}

} // namespace kivo::jwt
