/*
 * Qt Test suite for the shared helpers: ISO-8601 parsing and formatting, UUID shape, JSON scalars,
 * and JWT signing and verification. Data-driven cases pair a `_data` table with a test that
 * fetches each row. Each JWT row names a mutation applied to a freshly signed token and expects
 * exactly one VerifyError.
 */
#include <QJsonDocument>
#include "kivo/Iso8601.h"
#include "kivo/Json.h"
#include "kivo/Jwt.h"
#include "kivo/Uuid.h"

#include <QTest>

using namespace kivo;

class TestCommon : public QObject
{
    Q_OBJECT

private slots:
    void iso8601Parse_data()
    {
        QTest::addColumn<QString>("text");
        // A negative expectation marks input that toEpochMs must reject; every other row expects
        // that exact millisecond count.
        QTest::addColumn<qint64>("expectedMs"); // -1: rejected
        QTest::newRow("utc millis") << "2026-01-02T03:04:05.678Z" << qint64(1767323045678);
        // Digits beyond milliseconds are dropped, not rounded, so .678901 gives the same value as
        // .678.
        QTest::newRow("microseconds truncate") << "2026-01-02T03:04:05.678901Z" << qint64(1767323045678);
        QTest::newRow("one fraction digit") << "2026-01-02T03:04:05.6Z" << qint64(1767323045600);
        // The +02:00 offset is subtracted, so this names the same instant, in whole seconds, as
        // the UTC row.
        QTest::newRow("offset") << "2026-01-02T05:04:05+02:00" << qint64(1767323045000);
        QTest::newRow("postgres text") << "2026-01-02 03:04:05.678+00" << qint64(1767323045678);
        QTest::newRow("no zone is utc") << "2026-01-02T03:04:05" << qint64(1767323045000);
        QTest::newRow("garbage") << "yesterday" << qint64(-1);
        QTest::newRow("bad month") << "2026-13-02T03:04:05Z" << qint64(-1);
    }
    void iso8601Parse()
    {
        QFETCH(QString, text);
        QFETCH(qint64, expectedMs);
        const auto parsed = iso8601::toEpochMs(text);
        if (expectedMs < 0) {
            QVERIFY2(!parsed, qPrintable(text + QStringLiteral(" should be rejected")));
        } else {
            QVERIFY2(parsed.has_value(), qPrintable(text + QStringLiteral(" should parse")));
            QCOMPARE(*parsed, expectedMs);
        }
    }

    void iso8601RoundTrip()
    {
        QCOMPARE(iso8601::fromEpochMs(1767323045678), QStringLiteral("2026-01-02T03:04:05.678Z"));
        QCOMPARE(iso8601::fromEpochMs(0), QStringLiteral("1970-01-01T00:00:00.000Z"));
    }

    void uuidShape()
    {
        const QString id = uuid::v4();
        QVERIFY(uuid::isValid(id));
        QCOMPARE(id, id.toLower());
        // Index 14 is the first character of the third dash-separated group, which holds the UUID
        // version digit.
        QCOMPARE(id.at(14), QChar(u'4'));
        QVERIFY(id != uuid::v4());
    }

    void jsonScalars()
    {
        QCOMPARE(json::compact(QJsonValue(QStringLiteral("a\"b"))), QByteArray("\"a\\\"b\""));
        QCOMPARE(json::compact(QJsonValue()), QByteArray("null"));
        const auto parsed = json::parse("42");
        QVERIFY(parsed && parsed->toInt() == 42);
        QVERIFY(!json::parse("{oops"));
        // toNumber accepts numeric text with surrounding spaces.
        QCOMPARE(json::toNumber(QJsonValue(QStringLiteral(" 12.50 "))), 12.5);
    }

    void jwt_data()
    {
        QTest::addColumn<QString>("mutation");
        QTest::addColumn<int>("expected");
        QTest::newRow("valid") << "" << int(jwt::VerifyError::None);
        QTest::newRow("other secret") << "secret" << int(jwt::VerifyError::BadSignature);
        QTest::newRow("tampered claims") << "claims" << int(jwt::VerifyError::BadSignature);
        QTest::newRow("expired") << "expired" << int(jwt::VerifyError::Expired);
        QTest::newRow("two parts") << "truncate" << int(jwt::VerifyError::Malformed);
        QTest::newRow("alg none") << "none" << int(jwt::VerifyError::WrongAlgorithm);
    }
    void jwt()
    {
        QFETCH(QString, mutation);
        QFETCH(int, expected);
        const QByteArray secret = "s3cret-for-tests-only";
        // A fixed clock makes expiry deterministic: exp lies 60 seconds after now, or one second
        // before it for the expired row.
        const qint64 now = 1800000000;
        QJsonObject claims{{"sub", "user-1"}, {"exp", double(now + 60)}};
        if (mutation == QStringLiteral("expired"))
            claims[QStringLiteral("exp")] = double(now - 1);
        QString token = jwt::sign(claims, secret);
        QByteArray key = secret;
        if (mutation == QStringLiteral("secret"))
            key = "another";
        if (mutation == QStringLiteral("claims")) {
            auto parts = token.split(u'.');
            QJsonObject forged = claims;
            forged[QStringLiteral("sub")] = QStringLiteral("admin");
            // Swaps in a re-encoded payload with a different sub but keeps the original signature,
            // which no longer matches.
            parts[1] = QString::fromLatin1(
                QJsonDocument(forged).toJson(QJsonDocument::Compact).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            token = parts.join(u'.');
        }
        if (mutation == QStringLiteral("truncate"))
            token = token.section(u'.', 0, 1);
        if (mutation == QStringLiteral("none")) {
            auto parts = token.split(u'.');
            // Replacing the header with alg none must yield WrongAlgorithm rather than
            // BadSignature, so the algorithm check comes before the signature check.
            parts[0] = QString::fromLatin1(QByteArray("{\"alg\":\"none\"}").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            token = parts.join(u'.');
        }
        const auto result = jwt::verify(token, key, now);
        QCOMPARE(int(result.error), expected);
        if (result.ok())
            QCOMPARE(result.claims.value(QStringLiteral("sub")).toString(), QStringLiteral("user-1"));
        // Runs for every row: a freshly signed token always decodes unverified back to the
        // original sub.
        QCOMPARE(jwt::decodeUnverified(jwt::sign(claims, secret))->value(QStringLiteral("sub")).toString(), QStringLiteral("user-1"));
    }
};

QTEST_GUILESS_MAIN(TestCommon)
#include "tst_common.moc"
