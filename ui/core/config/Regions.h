#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace kivo {

class LocalSettings;

struct Region
{
    QString value;
    QString label;
    QString description;
    friend bool operator==(const Region &, const Region &) = default;
};

namespace regions {

inline const QString kStorageKey = QStringLiteral("auth_region");
inline const QString kDefault = QStringLiteral("na");

// The four regions in their fixed order.
[[nodiscard]] QList<Region> builtin();

// Trimmed and lower-cased; anything that is not one of the four codes is "na".
[[nodiscard]] QString normalise(const QString &code);

[[nodiscard]] QString readStored(const LocalSettings &store);
void store(LocalSettings &store, const QString &code);

// The directory relabels the four regions; blank names or descriptions keep the built-in text.
[[nodiscard]] QList<Region> relabelled(const QJsonObject &directory);

} // namespace regions

// One cancellable GET of the region directory. Emits exactly one of `fetched` or `failed`, unless
// cancelled first; cancelling (or destroying) it aborts the request.
class RegionDirectoryFetch : public QObject
{
    Q_OBJECT

public:
    RegionDirectoryFetch(QNetworkAccessManager *network, QUrl address, QObject *parent = nullptr);
    ~RegionDirectoryFetch() override;

    void start();
    void cancel();

signals:
    void fetched(const QList<kivo::Region> &regions);
    void failed(const QString &error);

private:
    void finish();

    QNetworkAccessManager *m_network;
    QUrl m_address;
    QPointer<QNetworkReply> m_reply;
};

} // namespace kivo
