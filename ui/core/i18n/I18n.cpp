/*
 * Holds the interface language and its message tables, and serves translations to C++ through t
 * and to QML through a function-valued property. Tables load from resources at construction, one
 * per supported code; a table that fails to load is logged and left out, so lookups in that
 * language return the keys. The chosen language is read from settings on construction and written
 * back on each accepted setLanguage call. The QML translator is built lazily per engine and wraps
 * lookup, and languageChanged is the notify signal that makes calling bindings re-evaluate.
 */
#include "i18n/I18n.h"

#include "settings/LocalSettings.h"
#include "settings/QSettingsLocalSettings.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kivo {
namespace {
QPointer<I18n> g_instance;

QHash<QString, MessageTable> loadBuiltInTables()
{
    QHash<QString, MessageTable> tables;
    for (const QString &code : I18n::supportedCodes()) {
        QString error;
        if (auto table = I18n::loadTable(I18n::resourcePath(code), &error))
            tables.insert(code, *table);
        else
            qWarning().noquote() << "Message table unreadable:" << error;
    }
    return tables;
}
} // namespace

const QStringList &I18n::supportedCodes()
{
    static const QStringList codes{QStringLiteral("en-US"), QStringLiteral("zh-CN"), QStringLiteral("fr-FR")};
    return codes;
}

I18n::I18n(std::shared_ptr<LocalSettings> settings, QObject *parent)
    : I18n(std::move(settings), loadBuiltInTables(), parent)
{
}

I18n::I18n(std::shared_ptr<LocalSettings> settings, QHash<QString, MessageTable> tables, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_tables(std::move(tables))
    , m_lang(QString::fromLatin1(kDefaultLanguage))
{
    if (!m_settings)
        return;
    const std::optional<QString> stored = m_settings->value(QString::fromLatin1(kStorageKey));
    // An absent or unsupported stored value keeps the default; only a code in the supported list
    // is taken.
    if (stored && supportedCodes().contains(*stored))
        m_lang = *stored;
}

QString I18n::localeName() const
{
    // With no table loaded for the language, the code itself, such as "fr-FR", is the locale.
    return table(m_lang).value(QStringLiteral("lang.code"), m_lang);
}

QString I18n::t(const QString &key, const QVariantMap &params) const
{
    const MessageTable &current = table(m_lang);
    const auto found = current.constFind(key);
    if (found == current.constEnd())
        return key;
    // Without params the text is returned as is, so literal braces survive.
    return params.isEmpty() ? *found : fill(*found, params);
}

void I18n::setLanguage(const QString &code)
{
    if (!supportedCodes().contains(code))
        return;
    // Stored even when unchanged; the signal fires only on a real change.
    if (m_settings)
        m_settings->setValue(QString::fromLatin1(kStorageKey), code);
    if (code == m_lang)
        return;
    m_lang = code;
    emit languageChanged();
}

QVariantList I18n::getSupportedLanguages() const
{
    QVariantList languages;
    for (const QString &code : supportedCodes()) {
        const QString nameKey = QStringLiteral("lang.") + code;
        languages.append(QVariantMap{{QStringLiteral("code"), code},
                                     {QStringLiteral("name"), table(code).value(nameKey, code)}});
    }
    return languages;
}

const MessageTable &I18n::table(const QString &code) const
{
    // A static empty table lets an unknown code be returned by reference, and lookups in it fall
    // back to the keys.
    static const MessageTable empty;
    const auto found = m_tables.constFind(code);
    return found == m_tables.constEnd() ? empty : *found;
}

QString I18n::fill(QString text, const QVariantMap &params)
{
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        const QString placeholder = QLatin1Char('{') + it.key() + QLatin1Char('}');
        const qsizetype at = text.indexOf(placeholder);
        // Only the first match is replaced: "{n} of {n}" with n=2 gives "2 of {n}".
        if (at >= 0)
            text.replace(at, placeholder.size(), it.value().toString());
    }
    return text;
}

std::optional<MessageTable> I18n::loadTable(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = path + QStringLiteral(": ") + file.errorString();
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A top-level array or scalar also fails here, not only malformed JSON.
    if (!document.isObject()) {
        if (error)
            *error = path + QStringLiteral(": ") + parseError.errorString();
        return std::nullopt;
    }
    MessageTable table;
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // One non-string value rejects the whole table, not just that key.
        if (!it.value().isString()) {
            if (error)
                *error = path + QStringLiteral(": the text of ") + it.key() + QStringLiteral(" is not a string");
            return std::nullopt;
        }
        table.insert(it.key(), it.value().toString());
    }
    return table;
}

QString I18n::resourcePath(const QString &code)
{
    return QStringLiteral(":/kivo/i18n/") + code + QStringLiteral(".json");
}

QJSValue I18n::translator() const
{
    // Prefers the engine given to create, else the one that owns this object; with neither, `t` is
    // undefined in QML.
    QJSEngine *engine = m_engine ? m_engine.data() : qjsEngine(this);
    if (!engine)
        return {};
    // Rebuilt when the engine changes, since a QJSValue belongs to one engine.
    if (m_translatorEngine != engine || m_translator.isUndefined()) {
        // Marked C++-owned before wrapping so the engine's garbage collector never deletes this
        // object through the wrapper.
        QJSEngine::setObjectOwnership(const_cast<I18n *>(this), QJSEngine::CppOwnership);
        // Null or undefined params become an empty object, so lookup always receives a map.
        const QJSValue factory = engine->evaluate(QStringLiteral(
            "(function (i18n) { return function (key, params) {"
            " return i18n.lookup(key, params === undefined || params === null ? {} : params); }; })"));
        m_translator = factory.call({engine->newQObject(const_cast<I18n *>(this))});
        m_translatorEngine = engine;
    }
    return m_translator;
}

void I18n::setInstance(I18n *instance)
{
    g_instance = instance;
}

I18n *I18n::instance()
{
    return g_instance;
}

I18n *I18n::create(QQmlEngine *engine, QJSEngine *)
{
    if (!g_instance)
        g_instance = new I18n(std::make_shared<QSettingsLocalSettings>(), engine);
    QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    // Remembered for translator, which otherwise depends on qjsEngine(this).
    g_instance->m_engine = engine;
    return g_instance;
}

} // namespace kivo
