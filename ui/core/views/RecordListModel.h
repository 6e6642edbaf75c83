#pragma once

#include <QAbstractListModel>
#include <QJsonObject>
#include <QList>
#include <QQmlEngine>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace kivo {

// JSON records as a list model. A new list is applied as a keyed difference (by `id`): rows that stay
// keep their delegates, changed rows report dataChanged, and only what came or went is inserted,
// moved or removed.
class RecordListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QVariantList records READ recordList NOTIFY recordsChanged)

public:
    enum Role { RecordRole = Qt::UserRole + 1, IdRole, RecordIdRole };

    explicit RecordListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] int count() const { return int(m_rows.size()); }
    [[nodiscard]] const QList<QJsonObject> &records() const { return m_rows; }
    [[nodiscard]] QVariantList recordList() const;

    // The record at `row`, or an empty map.
    Q_INVOKABLE QVariantMap get(int row) const;
    // The row of the record with this id, or -1.
    Q_INVOKABLE int indexOf(const QString &id) const;

    void setRecords(const QList<QJsonObject> &records);

signals:
    void countChanged();
    void recordsChanged();

private:
    void replaceAt(int row, const QJsonObject &record, bool &changed);

    QList<QJsonObject> m_rows;
    // The diff key per row: the id, or a key of its own for a row without a unique id.
    QList<QString> m_keys;
    quint64 m_unkeyed = 0;
};

} // namespace kivo
