#pragma once

#include "bridge/HostBridge.h"

#include <QHash>
#include <QList>
#include <QPair>

namespace kivo::testing {

// A host bridge that answers from a script and records every call; installs itself while alive.
class ScriptedHostBridge : public HostBridge
{
public:
    ScriptedHostBridge();
    ~ScriptedHostBridge() override;

    QCoro::Task<HostReply> invoke(QString name, QJsonObject args) override;

    // Replies for a command name; unscripted commands succeed with null.
    void script(const QString &name, HostReply reply) { m_replies.insert(name, std::move(reply)); }
    [[nodiscard]] const QList<QPair<QString, QJsonObject>> &calls() const { return m_calls; }

private:
    QHash<QString, HostReply> m_replies;
    QList<QPair<QString, QJsonObject>> m_calls;
    HostBridge *m_previous;
};

} // namespace kivo::testing
