#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariant>

namespace kivo {

// Tells a view that is still loading from one that has loaded and is empty: `loaded` turns true the
// first time loading is over while enabled, and false again when `resetKey` changes or the view is
// disabled.
class FirstLoadFlag : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(bool loading READ isLoading WRITE setLoading NOTIFY loadingChanged)
    Q_PROPERTY(QVariant resetKey READ resetKey WRITE setResetKey NOTIFY resetKeyChanged)
    Q_PROPERTY(bool loaded READ isLoaded NOTIFY loadedChanged)

public:
    explicit FirstLoadFlag(QObject *parent = nullptr);

    void classBegin() override { }
    void componentComplete() override;

    [[nodiscard]] bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    [[nodiscard]] bool isLoading() const { return m_loading; }
    void setLoading(bool loading);
    [[nodiscard]] QVariant resetKey() const { return m_resetKey; }
    void setResetKey(const QVariant &key);
    [[nodiscard]] bool isLoaded() const { return m_loaded; }

signals:
    void enabledChanged();
    void loadingChanged();
    void resetKeyChanged();
    void loadedChanged();

private:
    void follow();
    void setLoaded(bool loaded);

    bool m_complete = false;
    bool m_enabled = true;
    bool m_loading = false;
    QVariant m_resetKey;
    bool m_loaded = false;
};

} // namespace kivo
