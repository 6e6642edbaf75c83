/*
 * Registers the five printer commands on the host command thread, so print jobs and printer
 * queries run one at a time, off the interface thread. Handlers pull the checked arguments, call
 * the printers functions, and map each outcome or discovery result into a CommandResult. Failures
 * carry the error text; successes carry nothing or a JSON array.
 */
#include "PrinterCommands.h"

#include "NetworkPrinter.h"
#include "PrinterDiscovery.h"
#include "SpoolerPrinter.h"

#include <QJsonArray>

namespace kivo::host {

namespace {

[[nodiscard]] std::optional<QString> optionalText(const QJsonObject &args, const QString &key)
{
    // The registry drops optional keys given as null, so a present key is text.
    const auto it = args.constFind(key);
    // An absent key gives nullopt rather than an empty string, so callers can tell a missing
    // encoding from an empty one.
    if (it == args.constEnd())
        return std::nullopt;
    return it->toString();
}

[[nodiscard]] CommandResult fromOutcome(const printers::PrintOutcome &outcome)
{
    return outcome.ok ? CommandResult::success() : CommandResult::failure(outcome.error);
}

[[nodiscard]] CommandResult fromDetails(const printers::DiscoveryResult<QList<printers::PrinterDetails>> &result)
{
    if (!result.ok)
        return CommandResult::failure(result.error);
    // Each printer's toJson object becomes one element, in the order discovery returned them.
    QJsonArray array;
    for (const printers::PrinterDetails &details : result.value)
        array.append(details.toJson());
    return CommandResult::success(array);
}

} // namespace

void registerPrinterCommands(HostCommandRegistry &registry)
{
    // Shared by both print commands: content is required text, encoding is optional text.
    const ArgSpec content{QStringLiteral("content"), ArgType::Text, true};
    const ArgSpec encoding{QStringLiteral("encoding"), ArgType::Text, false};

    registry.add({QStringLiteral("print_to_network"),
                  {{QStringLiteral("ip"), ArgType::Text, true}, {QStringLiteral("port"), ArgType::Text, true}, content, encoding},
                  CommandThread::HostCommand,
                  [](const QJsonObject &args, const CommandContext &) {
                      // ip, port and content are required, so toString here always reads a present
                      // string.
                      return fromOutcome(printers::printToNetwork(args.value(QStringLiteral("ip")).toString(),
                                                                  args.value(QStringLiteral("port")).toString(),
                                                                  args.value(QStringLiteral("content")).toString(),
                                                                  optionalText(args, QStringLiteral("encoding"))));
                  }});
    registry.add({QStringLiteral("print_to_usb"),
                  {{QStringLiteral("printerName"), ArgType::Text, true}, content, encoding},
                  CommandThread::HostCommand,
                  [](const QJsonObject &args, const CommandContext &) {
                      return fromOutcome(printers::printToSpooler(args.value(QStringLiteral("printerName")).toString(),
                                                                  args.value(QStringLiteral("content")).toString(),
                                                                  optionalText(args, QStringLiteral("encoding"))));
                  }});
    registry.add({QStringLiteral("list_printers"), {}, CommandThread::HostCommand,
                  [](const QJsonObject &, const CommandContext &) {
                      const auto result = printers::listPrinterNames();
                      if (!result.ok)
                          return CommandResult::failure(result.error);
                      // Printer names are returned as a plain JSON array of strings.
                      return CommandResult::success(QJsonArray::fromStringList(result.value));
                  }});
    registry.add({QStringLiteral("list_usb_printers"), {}, CommandThread::HostCommand,
                  [](const QJsonObject &, const CommandContext &) { return fromDetails(printers::listUsbPrinters()); }});
    registry.add({QStringLiteral("get_printer_details_command"), {}, CommandThread::HostCommand,
                  [](const QJsonObject &, const CommandContext &) { return fromDetails(printers::getPrinterDetails()); }});
}

} // namespace kivo::host
