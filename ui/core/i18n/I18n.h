#pragma once

#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace kivo {

class LocalSettings;

using MessageTable = QHash<QString, QString>;

// The interface language: the message tables, the current language and its stored choice.
// QML calls I18n.t(key, params); `t` is a property holding a function, so every binding that calls it
// depends on the language and re-evaluates when it changes.
class I18n : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString lang READ lang NOTIFY languageChanged)
    Q_PROPERTY(QString locale READ localeName NOTIFY languageChanged)
    Q_PROPERTY(QJSValue t READ translator NOTIFY languageChanged)

public:
    static constexpr auto kDefaultLanguage = "en-US";
    static constexpr auto kStorageKey = "app_language";

    [[nodiscard]] static const QStringList &supportedCodes();

    // Tables are read from the application's resources.
    explicit I18n(std::shared_ptr<LocalSettings> settings, QObject *parent = nullptr);
    I18n(std::shared_ptr<LocalSettings> settings, QHash<QString, MessageTable> tables, QObject *parent = nullptr);

    [[nodiscard]] QString lang() const { return m_lang; }
    // The locale dates are written in: the current table's `lang.code`.
    [[nodiscard]] QString localeName() const;

    // The current table's text with placeholders filled; the key itself when the table lacks it.
    [[nodiscard]] QString t(const QString &key, const QVariantMap &params = {}) const;
    Q_INVOKABLE QString lookup(const QString &key, const QVariantMap &params = {}) const { return t(key, params); }

    // Unsupported codes are ignored and nothing is stored.
    Q_INVOKABLE void setLanguage(const QString &code);
    // Each entry: `code` and `name` (the language's name in its own table), in the supported order.
    Q_INVOKABLE QVariantList getSupportedLanguages() const;

    [[nodiscard]] const MessageTable &table(const QString &code) const;

    // Replaces the first occurrence of each "{name}" with the parameter's text.
    [[nodiscard]] static QString fill(QString text, const QVariantMap &params);
    [[nodiscard]] static std::optional<MessageTable> loadTable(const QString &path, QString *error = nullptr);
    [[nodiscard]] static QString resourcePath(const QString &code);

    static void setInstance(I18n *instance);
    [[nodiscard]] static I18n *instance();
    static I18n *create(QQmlEngine *engine, QJSEngine *scriptEngine);

signals:
    void languageChanged();

private:
    [[nodiscard]] QJSValue translator() const;

    std::shared_ptr<LocalSettings> m_settings;
    QHash<QString, MessageTable> m_tables;
    QString m_lang;
    QPointer<QJSEngine> m_engine;
    mutable QPointer<QJSEngine> m_translatorEngine;
    mutable QJSValue m_translator;
};

} // namespace kivo
