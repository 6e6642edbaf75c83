/*
 * Drives the backend's storage endpoints over HTTP for the merchant-images bucket, using two
 * merchant accounts created once in initTestCase. Uploads go through the upload helper with an
 * upsert flag, listings through the list helper, and public downloads are fetched with no token at
 * all. The tests cover overwrite rules, multipart bodies, refused paths and sizes, owner-scoped
 * listing and missing objects. Refusals arrive as HTTP 400, and the JSON statusCode field carries
 * the specific code such as 403, 409 or 413.
 */
#include "BackendFixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

using kivo::test::BackendFixture;
using kivo::test::HttpReply;

// The fixture's second option, 4096, pairs with the 4097-byte row in refusedUploads, which expects
// the 413 code.
class TestBackendStorage : public QObject
{
    Q_OBJECT

    BackendFixture m_backend{BackendFixture::Options{false, 4096}};
    // Filled by initTestCase before any test slot runs; m_a owns most uploads, and m_b serves as
    // the second store for ownership checks.
    BackendFixture::MerchantUser m_a;
    BackendFixture::MerchantUser m_b;

    // x-upsert decides whether an existing object may be replaced; the cache-control value sent
    // here is what the public download later returns as Cache-Control.
    HttpReply upload(const BackendFixture::MerchantUser &who, const QString &name, const QByteArray &data, bool upsert,
                     const QByteArray &type = "image/jpeg")
    {
        return m_backend.request("POST", QStringLiteral("/storage/v1/object/merchant-images/") + name, data, who.accessToken,
                                 {{"Content-Type", type}, {"cache-control", "max-age=3600"}, {"x-upsert", upsert ? "true" : "false"}});
    }
    // Always starts at offset 0 and sorts by name ascending, so a limit keeps the alphabetically
    // first entries of the folder.
    QJsonArray list(const BackendFixture::MerchantUser &who, const QString &prefix, int limit)
    {
        return m_backend.requestJson("POST", QStringLiteral("/storage/v1/object/list/merchant-images"),
                                     QJsonObject{{"prefix", prefix}, {"limit", limit}, {"offset", 0},
                                                 {"sortBy", QJsonObject{{"column", "name"}, {"order", "asc"}}}},
                                     who.accessToken)
            .array();
    }

private slots:
    void initTestCase()
    {
        QString error;
        // QVERIFY2 aborts the whole run with the fixture's error text if the server or either
        // account fails to come up, since every later slot needs both users.
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        auto a = m_backend.createMerchantUser(QStringLiteral("Pics A"), &error);
        QVERIFY2(a, qPrintable(error));
        auto b = m_backend.createMerchantUser(QStringLiteral("Pics B"), &error);
        QVERIFY2(b, qPrintable(error));
        m_a = *a;
        m_b = *b;
    }

    void uploadOverwriteAndPublicDownload()
    {
        const QString name = m_a.merchantId + QStringLiteral("/item_1");
        // With upsert on, the first write creates the object, and Key echoes the bucket name plus
        // the requested path.
        const HttpReply first = upload(m_a, name, "first-bytes", true);
        QVERIFY2(first.status == 200, first.body.constData());
        QCOMPARE(first.object().value("Key").toString(), QStringLiteral("merchant-images/") + name);

        QCOMPARE(upload(m_a, name, "second-bytes", true).status, 200);
        // Without upsert the write hits the existing object and is refused, so the stored bytes
        // stay "second-bytes".
        const HttpReply duplicate = upload(m_a, name, "third-bytes", false);
        QCOMPARE(duplicate.status, 400);
        QCOMPARE(duplicate.object().value("statusCode").toString(), QStringLiteral("409"));

        // The limit of 201 is far above one, so a single entry shows the overwrite replaced the
        // object rather than adding one; names come back relative to the prefix folder.
        const auto entries = list(m_a, m_a.merchantId, 201);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().toObject().value("name").toString(), QStringLiteral("item_1"));

        // Public addresses work without any key, as an image element loads them.
        const HttpReply download = kivo::test::httpRequest("GET", m_backend.url() + QStringLiteral("/storage/v1/object/public/merchant-images/") + name);
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body, QByteArray("second-bytes"));
        QCOMPARE(download.header("Content-Type"), QByteArray("image/jpeg"));
        QCOMPARE(download.header("Cache-Control"), QByteArray("max-age=3600"));
    }

    void multipartUpload()
    {
        // The first part is a plain form field and the second carries the file; the stored object
        // keeps only the file part's bytes and its own Content-Type, not the multipart type sent
        // in the request header.
        const QByteArray body = "--XyZ\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n3600\r\n"
                                "--XyZ\r\nContent-Disposition: form-data; name=\"\"; filename=\"logo.png\"\r\nContent-Type: image/png\r\n\r\n"
                                "PNGDATA\r\n--XyZ--\r\n";
        const QString name = m_a.merchantId + QStringLiteral("/logo_") + m_a.merchantId;
        QCOMPARE(upload(m_a, name, body, true, "multipart/form-data; boundary=XyZ").status, 200);
        const HttpReply download = kivo::test::httpRequest("GET", m_backend.url() + QStringLiteral("/storage/v1/object/public/merchant-images/") + name);
        QCOMPARE(download.body, QByteArray("PNGDATA"));
        QCOMPARE(download.header("Content-Type"), QByteArray("image/png"));
        QCOMPARE(download.header("Cache-Control"), QByteArray("max-age=3600"));
    }

    void refusedUploads_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("asOther");
        QTest::addColumn<QString>("statusCode");
        // %1 becomes m_a's merchant id; the encoded slashes keep each ".." inside a single path
        // segment, which the server itself has to refuse.
        QTest::newRow("parent segment") << "%1/..%2F..%2F..%2Fescape" << 10 << false << "400";
        // The client resolves these dot segments itself, so the request lands outside the bucket route.
        QTest::newRow("encoded dots") << "%1/%2E%2E/%2E%2E/escape" << 10 << false << "404";
        // Encoded backslashes are refused in the same way as encoded slashes.
        QTest::newRow("backslash") << "%1/a%5C..%5Cb" << 10 << false << "400";
        QTest::newRow("over the limit") << "%1/big" << 4097 << false << "413";
        // asOther sends the upload as m_b into m_a's folder.
        QTest::newRow("another store's folder") << "%1/item_x" << 10 << true << "403";
        // Without %1 the path is used unchanged and lands at the bucket root, outside any merchant
        // folder.
        QTest::newRow("bucket root") << "item_x" << 10 << false << "403";
    }
    void refusedUploads()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(bool, asOther);
        QFETCH(QString, statusCode);
        // Rows without a placeholder, such as the bucket-root row, keep their name unchanged.
        const QString path = name.contains(QStringLiteral("%1")) ? name.arg(m_a.merchantId) : name;
        const HttpReply r = upload(asOther ? m_b : m_a, path, QByteArray(size, 'x'), true);
        // Every refusal shares HTTP 400; the row's specific code is read from the JSON body.
        QCOMPARE(r.status, 400);
        QCOMPARE(r.object().value("statusCode").toString(), statusCode);
        // Whatever code came back, no file named escape may exist in the object store or in the
        // data folder itself.
        QVERIFY(!QFileInfo::exists(m_backend.dataDir() + QStringLiteral("/storage/objects/escape")));
        QVERIFY(!QFileInfo::exists(m_backend.dataDir() + QStringLiteral("/escape")));
    }

    void anonCannotUpload()
    {
        // A default-constructed MerchantUser carries no token from a created account, so this
        // upload is anonymous.
        const HttpReply r = upload(BackendFixture::MerchantUser{}, m_a.merchantId + QStringLiteral("/anon"), "x", true);
        QCOMPARE(r.status, 400);
        QCOMPARE(r.object().value("statusCode").toString(), QStringLiteral("403"));
    }

    void listHonoursPrefixLimitAndOwner()
    {
        const QString folder = m_b.merchantId;
        for (const auto &n : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
            QCOMPARE(upload(m_b, folder + QStringLiteral("/item_") + n, "x", true).status, 200);
        // Three one-byte objects exist, so a limit of 2 with the ascending name sort returns
        // item_a and item_b.
        const auto two = list(m_b, folder, 2);
        QCOMPARE(two.size(), 2);
        QCOMPARE(two.at(0).toObject().value("name").toString(), QStringLiteral("item_a"));
        // The size of 1 is the single "x" byte written by each upload above.
        QCOMPARE(two.at(0).toObject().value("metadata").toObject().value("size").toInt(), 1);
        // m_a asking for m_b's folder gets an empty list rather than an error.
        QCOMPARE(list(m_a, folder, 100).size(), 0);
    }

    void missingObject()
    {
        // Nothing is ever uploaded under the "none" folder.
        const HttpReply r = kivo::test::httpRequest("GET", m_backend.url() + QStringLiteral("/storage/v1/object/public/merchant-images/none/x"));
        QCOMPARE(r.status, 400);
        QCOMPARE(r.object().value("statusCode").toString(), QStringLiteral("404"));
    }
};

// Generates a main() that runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestBackendStorage)
#include "tst_backend_storage.moc"
