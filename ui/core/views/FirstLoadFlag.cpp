/*
 * Drives loaded from enabled and loading. follow() recomputes it once QML has finished assigning
 * the properties, and setLoaded emits only on a real change.
 */
#include "views/FirstLoadFlag.h"

namespace kivo {

FirstLoadFlag::FirstLoadFlag(QObject *parent)
    : QObject(parent)
{ }

void FirstLoadFlag::componentComplete()
{
    m_complete = true;
    // Before completion follow() does nothing, so the order in which QML sets the properties
    // cannot briefly turn loaded true. This call applies the final values.
    follow();
}

void FirstLoadFlag::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged();
    follow();
}

void FirstLoadFlag::setLoading(bool loading)
{
    if (loading == m_loading)
        return;
    m_loading = loading;
    emit loadingChanged();
    follow();
}

void FirstLoadFlag::setResetKey(const QVariant &key)
{
    if (key == m_resetKey)
        return;
    m_resetKey = key;
    emit resetKeyChanged();
    // Stays false until loading is seen to end again.
    if (m_complete)
        setLoaded(false);
}

void FirstLoadFlag::follow()
{
    if (!m_complete)
        return;
    if (!m_enabled)
        setLoaded(false);
    else if (!m_loading)
        setLoaded(true);
}

void FirstLoadFlag::setLoaded(bool loaded)
{
    if (loaded == m_loaded)
        return;
    m_loaded = loaded;
    emit loadedChanged();
}

} // namespace kivo
