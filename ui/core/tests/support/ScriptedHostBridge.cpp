/*
 * For its lifetime, this object installs itself as the HostBridge instance, then puts back
 * whichever bridge was installed before. Each invoke records the call and returns the scripted
 * reply, or success when no reply was scripted.
 */
#include "ScriptedHostBridge.h"

namespace kivo::testing {

ScriptedHostBridge::ScriptedHostBridge()
    : m_previous(HostBridge::instance())
{
    HostBridge::install(this);
}

ScriptedHostBridge::~ScriptedHostBridge()
{
    HostBridge::install(m_previous);
}

QCoro::Task<HostReply> ScriptedHostBridge::invoke(QString name, QJsonObject args)
{
    m_calls.append({name, args});
    co_return m_replies.value(name, HostReply::success());
}

} // namespace kivo::testing
