#pragma once

#include "config/Regions.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QVariantList>

namespace kivo {

class LocalSettings;

// The region choice of the sign-in and registration screens: the stored code preselected, the
// built-in list relabelled by the region directory when it answers, every change stored at once.
class RegionSelectorController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList regions READ regionList NOTIFY regionsChanged)
    Q_PROPERTY(QString selected READ selected WRITE select NOTIFY selectedChanged)

public:
    explicit RegionSelectorController(QObject *parent = nullptr);
    ~RegionSelectorController() override;

    // Tests hand in a store and a directory address; screens use the published ones.
    void setStore(LocalSettings *store) { m_store = store; }
    void setDirectoryAddress(const QUrl &address) { m_directory = address; }
    void setNetwork(QNetworkAccessManager *network) { m_network = network; }

    [[nodiscard]] QVariantList regionList() const;
    [[nodiscard]] const QList<Region> &regions() const { return m_regions; }
    [[nodiscard]] QString selected() const { return m_selected; }
    void select(const QString &code);

    // Reads the stored code and starts the directory fetch; stopped when the screen closes.
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();

    // The address compiled into this build; empty means there is no directory to ask.
    [[nodiscard]] static QUrl builtinDirectoryAddress();

signals:
    void regionsChanged();
    void selectedChanged();

private:
    [[nodiscard]] LocalSettings *store() const;

    LocalSettings *m_store = nullptr;
    QNetworkAccessManager *m_network = nullptr;
    QUrl m_directory = builtinDirectoryAddress();
    QList<Region> m_regions = regions::builtin();
    QString m_selected = regions::kDefault;
    QPointer<RegionDirectoryFetch> m_fetch;
};

} // namespace kivo
