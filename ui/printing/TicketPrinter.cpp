/*
 * Turns an order into a kitchen ticket or a customer receipt and hands it to printRaw. Each public
 * coroutine first calls a plain prepare function, which works out the printer's connection type,
 * address, port and USB name, rejects a missing address or USB name, and builds the ticket text.
 * The prepare step returns either a finished PrintResult or a connection record plus text. Only
 * when no result is set does the coroutine wait on printRaw. The print time comes from the
 * environment's clock, or the system clock, and is formatted with the default locale.
 */
#include "TicketPrinter.h"

#include "JsValues.h"
#include "PrintDispatcher.h"

#include <kivo/Clock.h>

#include <QLocale>
#include <QLoggingCategory>

#include <exception>

Q_DECLARE_LOGGING_CATEGORY(lcPrint)

namespace kivo::printing {

namespace {

// Reads the time once per ticket, so a test that passes a ManualClock can rebuild the same "Time:"
// text from that clock.
[[nodiscard]] QString printTimeNow(const TicketEnvironment &environment)
{
    const std::shared_ptr<Clock> clock = environment.clock ? environment.clock : Clock::system();
    return formatPrintTime(clock->wallNow());
}

// The first non-empty of the printer's field, a legacy key and a default.
[[nodiscard]] QString firstOf(const QJsonObject &printer, const QString &field, const TicketEnvironment &environment,
                              const QString &legacyKey, const QString &fallback)
{
    // Lookup order is: the printer's own field, then the environment's lookup, then the fallback.
    // The lookup runs only when a lookup function is set and a key is given, so passing an empty
    // key skips it. For example, firstOf(printer, "port", env, "printer_port", "9100") yields
    // "9100" only when both the field and the lookup give empty text.
    QString value = jsText(printer.value(field));
    if (value.isEmpty() && environment.legacyKey && !legacyKey.isEmpty())
        value = environment.legacyKey(legacyKey);
    return value.isEmpty() ? fallback : value;
}

[[nodiscard]] QJsonObject connectionRecord(const QString &type, const QString &address, const QString &port,
                                           const QString &usbName, const QJsonObject &printer)
{
    // A missing or empty character_set becomes "UTF-8", so the connection record always carries an
    // encoding.
    QString characterSet = jsText(printer.value(QStringLiteral("character_set")));
    if (characterSet.isEmpty())
        characterSet = QStringLiteral("UTF-8");
    return QJsonObject{{QStringLiteral("connection_type"), type},
                       {QStringLiteral("ip_address"), address},
                       {QStringLiteral("port"), port},
                       {QStringLiteral("usb_system_name"), usbName},
                       {QStringLiteral("character_set"), characterSet}};
}

// A finished ticket and where it goes, or the result to return without printing.
struct PreparedTicket {
    // When set, the ticket is finished and connection and text stay empty; when unset, both are
    // filled and must be sent.
    std::optional<PrintResult> done;
    QJsonObject connection;
    QString text;
};

// Kept out of the coroutines: GCC 12 miscompiles string literals inside coroutine bodies.
PreparedTicket prepareKitchenTicket(const QJsonObject &order, const KitchenTicketOptions &options,
                                    const TicketEnvironment &environment)
{
    const QJsonObject &printer = options.printer;
    // The connection type has no lookup key, so it comes only from the printer or defaults to
    // NETWORK.
    const QString type = firstOf(printer, QStringLiteral("connection_type"), environment, {}, QStringLiteral("NETWORK"));
    const QString address = firstOf(printer, QStringLiteral("ip_address"), environment, QStringLiteral("printer_ip"), {});
    const QString port = firstOf(printer, QStringLiteral("port"), environment, QStringLiteral("printer_port"), QStringLiteral("9100"));
    const QString usbName = jsText(printer.value(QStringLiteral("usb_system_name")));
    // The station name is printed on the ticket header; with neither a name field nor a looked-up
    // value it reads "Kitchen".
    const QString station = firstOf(printer, QStringLiteral("name"), environment, QStringLiteral("printer_name"), QStringLiteral("Kitchen"));

    // Type matching is exact and case-sensitive. A type that is neither NETWORK nor USB passes
    // both checks and goes on to printRaw as given.
    if (type == QStringLiteral("NETWORK") && address.isEmpty()) {
        qCWarning(lcPrint) << "Kitchen print: Printer IP not configured";
        return {PrintResult::failure(QStringLiteral("Printer IP not configured")), {}, {}};
    }
    if (type == QStringLiteral("USB") && usbName.isEmpty()) {
        qCWarning(lcPrint) << "Kitchen print: USB printer not selected";
        return {PrintResult::failure(QStringLiteral("USB printer not selected")), {}, {}};
    }
    try {
        const auto ticket = buildKitchenTicket(order, options, station, printTimeNow(environment));
        // No round left to print counts as success, and the host is never called.
        if (!ticket)
            return {PrintResult::ok(), {}, {}};
        return {std::nullopt, connectionRecord(type, address, port, usbName, printer), *ticket};
    } catch (const std::exception &error) {
        qCWarning(lcPrint) << "Print error:" << error.what();
        return {PrintResult::failure(QString::fromUtf8(error.what())), {}, {}};
    }
}

// Unlike the kitchen path, this one reads only the printer object, never the environment's lookup,
// and logs nothing when the address or USB name is missing.
PreparedTicket prepareReceipt(const QJsonObject &order, const ReceiptOptions &options, const TicketEnvironment &environment)
{
    const QJsonObject &printer = options.printer;
    QString type = jsText(printer.value(QStringLiteral("connection_type")));
    if (type.isEmpty())
        type = QStringLiteral("NETWORK");
    const QString address = jsText(printer.value(QStringLiteral("ip_address")));
    QString port = jsText(printer.value(QStringLiteral("port")));
    if (port.isEmpty())
        port = QStringLiteral("9100");
    const QString usbName = jsText(printer.value(QStringLiteral("usb_system_name")));

    if (type == QStringLiteral("NETWORK") && address.isEmpty())
        return {PrintResult::failure(QStringLiteral("Printer IP not configured")), {}, {}};
    if (type == QStringLiteral("USB") && usbName.isEmpty())
        return {PrintResult::failure(QStringLiteral("USB printer not selected")), {}, {}};
    try {
        return {std::nullopt, connectionRecord(type, address, port, usbName, printer),
                buildReceipt(order, options, printTimeNow(environment))};
    } catch (const std::exception &error) {
        qCWarning(lcPrint) << "Receipt print error:" << error.what();
        return {PrintResult::failure(QString::fromUtf8(error.what())), {}, {}};
    }
}

} // namespace

QString formatPrintTime(const QDateTime &when)
{
    // Uses the default QLocale, so the output depends on QLocale::setDefault; the tests pin it to
    // US English.
    return QLocale().toString(when.toLocalTime(), QLocale::ShortFormat);
}

// Parameters are taken by value so they live in the coroutine frame across the co_await. All
// preparation runs before the first suspension.
QCoro::Task<PrintResult> printKitchenTicket(QJsonObject order, KitchenTicketOptions options, TicketEnvironment environment)
{
    const PreparedTicket ticket = prepareKitchenTicket(order, options, environment);
    if (ticket.done)
        co_return *ticket.done;
    co_return co_await printRaw(ticket.connection, ticket.text);
}

QCoro::Task<PrintResult> printReceipt(QJsonObject order, ReceiptOptions options, TicketEnvironment environment)
{
    const PreparedTicket ticket = prepareReceipt(order, options, environment);
    if (ticket.done)
        co_return *ticket.done;
    co_return co_await printRaw(ticket.connection, ticket.text);
}

} // namespace kivo::printing
