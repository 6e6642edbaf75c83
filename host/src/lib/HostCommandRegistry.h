#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWindow>

#include <functional>
#include <optional>

namespace kivo::host {

enum class ArgType { Text, Number, Boolean, Object, Array };

struct ArgSpec
{
    QString key;
    ArgType type = ArgType::Text;
    bool required = true;
};

// Where a command runs: the one host command thread, or the asynchronous task runner (the event loop).
enum class CommandThread { HostCommand, TaskRunner };

struct CommandContext
{
    // The window whose interface made the call; window commands act on it alone.
    QPointer<QWindow> window;
};

struct CommandResult
{
    bool ok = true;
    QJsonValue value;
    QString error;

    [[nodiscard]] static CommandResult success(QJsonValue value = QJsonValue::Null) { return {true, std::move(value), {}}; }
    [[nodiscard]] static CommandResult failure(QString text) { return {false, QJsonValue::Null, std::move(text)}; }
};

using CommandHandler = std::function<CommandResult(const QJsonObject &args, const CommandContext &context)>;

struct CommandSpec
{
    QString name;
    QList<ArgSpec> args;
    CommandThread thread = CommandThread::HostCommand;
    CommandHandler handler;
};

// The catalogue of host commands. Arguments are checked by key and JSON type before a command runs;
// optional keys given as null reach the handler as absent; unknown keys are ignored.
class HostCommandRegistry
{
public:
    void add(CommandSpec command);

    [[nodiscard]] const CommandSpec *find(const QString &name) const;
    [[nodiscard]] QStringList names() const;

    // The arguments a handler sees, or the failure text naming the command and the key.
    struct Checked
    {
        std::optional<QJsonObject> args;
        QString error;
    };
    [[nodiscard]] Checked check(const QString &name, const QJsonObject &args) const;

    // Validates and runs on the calling thread; for diagnostics and tests.
    [[nodiscard]] CommandResult invokeHere(const QString &name, const QJsonObject &args,
                                           const CommandContext &context = {}) const;

    [[nodiscard]] static QString unknownCommandMessage(const QString &name);

private:
    QHash<QString, CommandSpec> m_commands;
};

[[nodiscard]] QString argTypeName(ArgType type);

} // namespace kivo::host
