/*
 * Exposes JSON records to QML as a flat list model and applies each new list as a keyed difference
 * against the current rows. setRecords derives a key per row, removes rows whose key is gone in
 * contiguous ranges, then walks the new list in order, updating rows in place, moving existing
 * rows up to their new position, or inserting runs of new rows. m_keys and m_rows stay parallel
 * throughout, and each structural change is wrapped in begin and end calls so attached views keep
 * their delegates. countChanged and recordsChanged fire at most once per call, at the end.
 */
#include "views/RecordListModel.h"

#include <QSet>
#include <kivo/Json.h>

namespace kivo {
namespace {
const QString kId = QStringLiteral("id");
}

RecordListModel::RecordListModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

int RecordListModel::rowCount(const QModelIndex &parent) const
{
    // Only the invalid root has children.
    return parent.isValid() ? 0 : count();
}

QVariant RecordListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QJsonObject &record = m_rows.at(index.row());
    switch (role) {
    case RecordRole:
        return record.toVariantMap();
    case IdRole:
    case RecordIdRole:
        return json::toText(record.value(kId));
    default:
        return {};
    }
}

QHash<int, QByteArray> RecordListModel::roleNames() const
{
    // `recordId` beside `id`: a delegate cannot declare a required property named id.
    return { { RecordRole, "record" }, { IdRole, "id" }, { RecordIdRole, "recordId" } };
}

QVariantList RecordListModel::recordList() const
{
    QVariantList list;
    list.reserve(m_rows.size());
    for (const QJsonObject &record : m_rows)
        list.append(record.toVariantMap());
    return list;
}

QVariantMap RecordListModel::get(int row) const
{
    if (row < 0 || row >= count())
        return {};
    return m_rows.at(row).toVariantMap();
}

int RecordListModel::indexOf(const QString &id) const
{
    // Linear scan on the record's id rather than the diff key, so with repeated ids the first row
    // wins.
    for (int row = 0; row < count(); ++row) {
        if (json::toText(m_rows.at(row).value(kId)) == id)
            return row;
    }
    return -1;
}

void RecordListModel::replaceAt(int row, const QJsonObject &record, bool &changed)
{
    // An equal record reports nothing and leaves changed as it was.
    if (m_rows.at(row) == record)
        return;
    m_rows[row] = record;
    const QModelIndex at = index(row);
    // Only RecordRole is reported: a row reaches here through a matching key, and only ids are
    // ever matched, so the id roles cannot have changed.
    emit dataChanged(at, at, { RecordRole });
    changed = true;
}

void RecordListModel::setRecords(const QList<QJsonObject> &next)
{
    QList<QString> nextKeys;
    nextKeys.reserve(next.size());
    QSet<QString> nextSet;
    for (const QJsonObject &record : next) {
        QString key = json::toText(record.value(kId));
        // Empty or repeated ids get a fresh key from a counter that never restarts, so such rows
        // never match an old row and are removed and inserted anew on every call.
        if (key.isEmpty() || nextSet.contains(key))
            key = QStringLiteral("\u0001%1").arg(++m_unkeyed);
        nextSet.insert(key);
        nextKeys.append(key);
    }

    const int countBefore = count();
    bool changed = false;

    // Rows that are gone, as contiguous ranges from the end.
    for (int last = int(m_keys.size()) - 1; last >= 0;) {
        if (nextSet.contains(m_keys.at(last))) {
            --last;
            continue;
        }
        int first = last;
        // Widens the range backward over neighbouring rows that are also gone.
        while (first > 0 && !nextSet.contains(m_keys.at(first - 1)))
            --first;
        beginRemoveRows({}, first, last);
        m_keys.remove(first, last - first + 1);
        m_rows.remove(first, last - first + 1);
        endRemoveRows();
        changed = true;
        last = first - 1;
    }

    // Every remaining row is in the new list: walk it, moving rows up and inserting new runs.
    QSet<QString> present(m_keys.cbegin(), m_keys.cend());
    for (int row = 0; row < next.size(); ++row) {
        const QString &key = nextKeys.at(row);
        // The same key already sits at this index: only the content may need updating.
        if (row < m_keys.size() && m_keys.at(row) == key) {
            replaceAt(row, next.at(row), changed);
            continue;
        }
        if (present.contains(key)) {
            // Searching from row + 1 is enough because every row before row already matches the
            // new list, so the old copy lies further down.
            const int from = int(m_keys.indexOf(key, row + 1));
            // Moving a row up to row shifts the rows between down by one.
            beginMoveRows({}, from, from, {}, row);
            m_keys.move(from, row);
            m_rows.move(from, row);
            endMoveRows();
            changed = true;
            replaceAt(row, next.at(row), changed);
            continue;
        }
        int end = row;
        // Consecutive new keys are gathered into one insertion.
        while (end < next.size() && !present.contains(nextKeys.at(end)))
            ++end;
        beginInsertRows({}, row, end - 1);
        for (int i = row; i < end; ++i) {
            m_keys.insert(i, nextKeys.at(i));
            m_rows.insert(i, next.at(i));
            present.insert(nextKeys.at(i));
        }
        endInsertRows();
        changed = true;
        // Resumes after the inserted run; the loop increment lands on end.
        row = end - 1;
    }

    // By now m_keys equals nextKeys entry for entry.
    if (count() != countBefore)
        emit countChanged();
    if (changed)
        emit recordsChanged();
}

} // namespace kivo
