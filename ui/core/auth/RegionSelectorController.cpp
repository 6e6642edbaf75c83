/*
 * Holds the region list and the selected code for the region picker. start loads the stored code
 * and, when a directory address is set and no fetch is running, fetches a relabelled list. select
 * normalises each choice and stores it. Store and network come from the setters when given,
 * otherwise from the published DataService. At most one RegionDirectoryFetch exists at a time,
 * tracked by a guarded pointer that stop cancels and clears.
 */
#include "auth/RegionSelectorController.h"

#include "data/DataService.h"
#include "settings/LocalSettings.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QVariantMap>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcRegionSelector, "kivo.region")
}

RegionSelectorController::RegionSelectorController(QObject *parent)
    : QObject(parent)
{
}

RegionSelectorController::~RegionSelectorController()
{
    // Cancels a fetch still running so that its handlers cannot reach this destroyed object.
    stop();
}

QUrl RegionSelectorController::builtinDirectoryAddress()
{
    // Built from a compile-time macro; an empty value gives an empty address, and start then skips
    // the fetch.
    return QUrl(QStringLiteral(KIVO_REGION_DIRECTORY_URL));
}

LocalSettings *RegionSelectorController::store() const
{
    if (m_store)
        return m_store;
    DataService *service = DataService::instance();
    return service ? &service->store() : nullptr;
}

QVariantList RegionSelectorController::regionList() const
{
    QVariantList list;
    for (const Region &region : m_regions) {
        QVariantMap item;
        item.insert(QStringLiteral("value"), region.value);
        item.insert(QStringLiteral("label"), region.label);
        item.insert(QStringLiteral("description"), region.description);
        list.append(item);
    }
    return list;
}

void RegionSelectorController::select(const QString &code)
{
    const QString normalised = regions::normalise(code);
    // Stored even when the code equals the current selection; the signal fires only on a real
    // change.
    if (LocalSettings *target = store())
        regions::store(*target, normalised);
    if (normalised == m_selected)
        return;
    m_selected = normalised;
    emit selectedChanged();
}

void RegionSelectorController::start()
{
    if (LocalSettings *source = store()) {
        const QString stored = regions::readStored(*source);
        if (stored != m_selected) {
            m_selected = stored;
            emit selectedChanged();
        }
    }
    // A running fetch, or an empty or invalid directory address, skips the fetch; the stored code
    // has still been read above.
    if (m_fetch || !m_directory.isValid() || m_directory.isEmpty())
        return;
    QNetworkAccessManager *network = m_network;
    if (!network) {
        DataService *service = DataService::instance();
        network = service ? service->getClient().network() : nullptr;
    }
    if (!network)
        return;
    m_fetch = new RegionDirectoryFetch(network, m_directory, this);
    // On success the built-in list is replaced and the fetch is scheduled for deletion; once it is
    // deleted the guarded pointer clears itself, so a later start can fetch again.
    connect(m_fetch, &RegionDirectoryFetch::fetched, this, [this](const QList<Region> &relabelled) {
        m_regions = relabelled;
        emit regionsChanged();
        m_fetch->deleteLater();
    });
    connect(m_fetch, &RegionDirectoryFetch::failed, this, [this](const QString &error) {
        // On failure the current list is kept and the error is only logged at debug level.
        qCDebug(lcRegionSelector).noquote() << "region directory:" << error;
        m_fetch->deleteLater();
    });
    m_fetch->start();
}

void RegionSelectorController::stop()
{
    if (m_fetch) {
        m_fetch->cancel();
        m_fetch->deleteLater();
        m_fetch = nullptr;
    }
}

} // namespace kivo
