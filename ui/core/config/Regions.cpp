/*
 * Holds the four built-in regions and keeps any region code read from or written to local settings
 * inside that set. A fetched region directory can only relabel those four; it never adds or
 * removes one. RegionDirectoryFetch runs one GET of that directory through the shared network
 * manager. Its `finish` turns the reply into either a relabelled region list or an error message.
 * A reply cleared by `cancel` produces neither.
 */
#include "config/Regions.h"

#include "settings/LocalSettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcRegion, "kivo.region")
}

namespace regions {

QList<Region> builtin()
{
    // The order here is the order every list built from `builtin()` keeps, including the
    // relabelled one.
    return {
        {QStringLiteral("na"), QStringLiteral("North America"), QStringLiteral("USA, Canada, Mexico")},
        {QStringLiteral("eu"), QStringLiteral("Europe"), QStringLiteral("UK, Germany, France, and other EU countries")},
        {QStringLiteral("as"), QStringLiteral("Asia"), QStringLiteral("Japan, China, Korea, Southeast Asia")},
        {QStringLiteral("ot"), QStringLiteral("Other"), QStringLiteral("Australia, South America, Africa, and other regions")},
    };
}

QString normalise(const QString &code)
{
    // For example " EU " becomes "eu" and matches, while "xx" or an empty string matches nothing
    // and yields `kDefault`.
    const QString cleaned = code.trimmed().toLower();
    for (const Region &region : builtin()) {
        if (region.value == cleaned)
            return cleaned;
    }
    return kDefault;
}

QString readStored(const LocalSettings &store)
{
    // An absent setting reads as an empty string, which normalises to the default region.
    return normalise(store.value(kStorageKey).value_or(QString()));
}

void store(LocalSettings &store, const QString &code)
{
    // The code is normalised before it is written, so the stored value is always one of the four
    // codes.
    store.setValue(kStorageKey, normalise(code));
}

QList<Region> relabelled(const QJsonObject &directory)
{
    QList<Region> list = builtin();
    for (Region &region : list) {
        // The directory is keyed by region code. A missing key or a non-object entry gives an
        // empty object, so that region keeps its built-in text. Keys for codes outside the four
        // are ignored.
        const QJsonObject entry = directory.value(region.value).toObject();
        const QString name = entry.value(QStringLiteral("name")).toString().trimmed();
        const QString description = entry.value(QStringLiteral("description")).toString().trimmed();
        if (!name.isEmpty())
            region.label = name;
        if (!description.isEmpty())
            region.description = description;
    }
    return list;
}

} // namespace regions

RegionDirectoryFetch::RegionDirectoryFetch(QNetworkAccessManager *network, QUrl address, QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_address(std::move(address))
{
}

RegionDirectoryFetch::~RegionDirectoryFetch()
{
    cancel();
}

void RegionDirectoryFetch::start()
{
    // The request is not started while one is in flight or when there is no network manager.
    if (m_reply || !m_network)
        return;
    QNetworkRequest request(m_address);
    request.setTransferTimeout(15000);
    m_reply = m_network->get(request);
    // Only `finished` is connected; errors and timeouts also end in `finished`, so `finish`
    // handles every outcome.
    connect(m_reply, &QNetworkReply::finished, this, &RegionDirectoryFetch::finish);
}

void RegionDirectoryFetch::cancel()
{
    if (!m_reply)
        return;
    // The member is cleared and the reply disconnected before aborting, because `abort` emits
    // `finished` and `finish` must not report a cancelled fetch.
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void RegionDirectoryFetch::finish()
{
    QNetworkReply *reply = m_reply;
    // Taking the reply out first means a second `finished` finds null and returns.
    m_reply = nullptr;
    if (!reply)
        return;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status 0 with an error means no HTTP answer arrived (for example a timeout or DNS failure),
    // so the transport's own message is reported.
    if (reply->error() != QNetworkReply::NoError && status == 0) {
        emit failed(reply->errorString());
        return;
    }
    // An HTTP answer outside 2xx, such as 404, is reported with its status: "Failed to fetch
    // region config: 404".
    if (status < 200 || status >= 300) {
        emit failed(QStringLiteral("Failed to fetch region config: ") + QString::number(status));
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    if (!document.isObject()) {
        qCDebug(lcRegion) << "region directory is not a JSON object";
        emit failed(QStringLiteral("Failed to fetch region config: malformed document"));
        return;
    }
    emit fetched(regions::relabelled(document.object()));
}

} // namespace kivo
