/*
 * Process-wide event hub: a lazily created singleton re-emitting each name through one signal,
 * shared by C++ via instance() and by QML via create(), which keeps it C++-owned.
 */
#include "events/Events.h"

namespace kivo {
namespace {
Events *g_events = nullptr;
}

Events::Events(QObject *parent)
    : QObject(parent)
{
}

Events::~Events()
{
    // Only the singleton clears the global.
    if (g_events == this)
        g_events = nullptr;
}

void Events::send(const QString &name)
{
    emit event(name);
}

void Events::invalidateAll()
{
    for (const QString &key : events::viewKeys())
        invalidate(key);
}

Events &Events::instance()
{
    if (!g_events)
        g_events = new Events();
    return *g_events;
}

Events *Events::create(QQmlEngine *, QJSEngine *)
{
    Events *events = &instance();
    QJSEngine::setObjectOwnership(events, QJSEngine::CppOwnership);
    return events;
}

} // namespace kivo
