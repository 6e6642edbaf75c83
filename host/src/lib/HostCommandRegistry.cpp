/*
 * Stores command specs by name and checks call arguments against them. check builds a fresh object
 * from declared keys only, so handlers see just validated values. invokeHere and the dispatcher
 * both run check before calling a handler.
 */
#include "HostCommandRegistry.h"

#include <kivo/Json.h>

#include <algorithm>

namespace kivo::host {
namespace {

bool matches(const QJsonValue &value, ArgType type)
{
    switch (type) {
    case ArgType::Text:
        return value.isString();
    case ArgType::Number:
        // isDouble is true for any JSON number, integers included.
        return value.isDouble();
    case ArgType::Boolean:
        return value.isBool();
    case ArgType::Object:
        return value.isObject();
    case ArgType::Array:
        return value.isArray();
    }
    return false;
}

} // namespace

QString argTypeName(ArgType type)
{
    switch (type) {
    case ArgType::Text:
        return QStringLiteral("a string");
    case ArgType::Number:
        return QStringLiteral("a number");
    case ArgType::Boolean:
        return QStringLiteral("a boolean");
    case ArgType::Object:
        return QStringLiteral("an object");
    case ArgType::Array:
        return QStringLiteral("an array");
    }
    return {};
}

void HostCommandRegistry::add(CommandSpec command)
{
    // The name is copied before the spec is moved into the hash; an existing entry with the same
    // name is replaced.
    const QString name = command.name;
    m_commands.insert(name, std::move(command));
}

const CommandSpec *HostCommandRegistry::find(const QString &name) const
{
    const auto it = m_commands.constFind(name);
    // The returned pointer points into the hash and can be invalidated by a later add.
    return it == m_commands.constEnd() ? nullptr : &it.value();
}

QStringList HostCommandRegistry::names() const
{
    QStringList names = m_commands.keys();
    // Sorted because QHash iteration order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

QString HostCommandRegistry::unknownCommandMessage(const QString &name)
{
    return QStringLiteral("command %1 not found").arg(name);
}

HostCommandRegistry::Checked HostCommandRegistry::check(const QString &name, const QJsonObject &args) const
{
    const CommandSpec *command = find(name);
    if (!command)
        return {std::nullopt, unknownCommandMessage(name)};

    QJsonObject accepted;
    for (const ArgSpec &arg : command->args) {
        const QJsonValue value = args.value(arg.key);
        // Null counts as absent: an optional null key is skipped and never copied into the
        // accepted object.
        const bool absent = value.isUndefined() || value.isNull();
        if (absent) {
            if (arg.required)
                return {std::nullopt, QStringLiteral("invalid args `%1` for command `%2`: missing required key %1")
                                          .arg(arg.key, name)};
            continue;
        }
        if (!matches(value, arg.type)) {
            // Example: {"url": 5} for a Text key fails with a message naming the key, the command
            // and "a string".
            return {std::nullopt, QStringLiteral("invalid args `%1` for command `%2`: expected %3, got %4")
                                      .arg(arg.key, name, argTypeName(arg.type), json::typeName(value))};
        }
        accepted.insert(arg.key, value);
    }
    return {accepted, {}};
}

CommandResult HostCommandRegistry::invokeHere(const QString &name, const QJsonObject &args,
                                              const CommandContext &context) const
{
    const Checked checked = check(name, args);
    if (!checked.args)
        return CommandResult::failure(checked.error);
    // find cannot return null here because check has already found the command.
    return find(name)->handler(*checked.args, context);
}

} // namespace kivo::host
