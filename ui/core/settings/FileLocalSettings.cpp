/*
 * Holds string settings in memory, loaded once at construction from a JSON object file, and
 * rewrites the whole file through save after each real change. A missing or unreadable file leaves
 * the store empty.
 */
#include "settings/FileLocalSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcLocalSettings, "kivo.settings")
}

FileLocalSettings::FileLocalSettings(QString path)
    : m_path(std::move(path))
{
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcLocalSettings).noquote() << "Local settings unreadable:" << m_path << file.errorString();
        return;
    }
    // Malformed JSON or a non-object top level yields an empty object. Non-string members are
    // dropped, so they disappear from the file at the next save.
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it->isString())
            m_values.insert(it.key(), it->toString());
    }
}

std::optional<QString> FileLocalSettings::value(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

bool FileLocalSettings::setValue(const QString &key, const QString &value)
{
    const auto it = m_values.constFind(key);
    // Storing an unchanged value reports success without touching the file.
    if (it != m_values.constEnd() && *it == value)
        return true;
    m_values.insert(key, value);
    return save();
}

void FileLocalSettings::remove(const QString &key)
{
    // Removing an absent key writes nothing.
    if (m_values.remove(key))
        save();
}

bool FileLocalSettings::save()
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QJsonObject object;
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
        object.insert(it.key(), *it);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the previous file whole.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcLocalSettings).noquote() << "Local settings not writable:" << m_path << file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    if (!file.commit()) {
        qCWarning(lcLocalSettings).noquote() << "Local settings not saved:" << m_path << file.errorString();
        return false;
    }
    return true;
}

} // namespace kivo
