/*
 * Turns a printer connection record into one host command and sends it through HostBridge.
 * hostCallFor picks the command and builds its arguments. printRaw awaits the host's reply and
 * maps it to a PrintResult, and getSystemPrinters asks the host for its printer list. Both
 * coroutines return early, without calling the host, when no HostBridge instance exists.
 */
#include "PrintDispatcher.h"

#include "JsValues.h"

#include <bridge/HostBridge.h>

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPrint, "kivo.printing")

namespace kivo::printing {

namespace {

struct HostCall {
    QString name;
    QJsonObject args;
};

// Kept out of the coroutines: GCC 12 miscompiles string literals inside coroutine bodies.
HostCall hostCallFor(const QJsonObject &connection, const QString &text)
{
    // A record without connection_type is a network printer; a present but empty or null type also
    // ends on the network path.
    const QString type = connection.contains(QStringLiteral("connection_type"))
        ? jsText(connection.value(QStringLiteral("connection_type")))
        : QStringLiteral("NETWORK");
    // ip_address wins whenever the key exists, even with an empty value; ip is read only when it
    // is absent.
    const QString address = connection.contains(QStringLiteral("ip_address"))
        ? jsText(connection.value(QStringLiteral("ip_address")))
        : jsText(connection.value(QStringLiteral("ip")));
    const QString port = jsText(connection.value(QStringLiteral("port")));
    const QString usbName = jsText(connection.value(QStringLiteral("usb_system_name")));
    QString characterSet = jsText(connection.value(QStringLiteral("character_set")));
    if (characterSet.isEmpty())
        characterSet = QStringLiteral("UTF-8");

    // The USB test is case-sensitive, and a USB printer without a system name goes to the network
    // path, with port 9100 when none is given.
    if (type == QStringLiteral("USB") && !usbName.isEmpty())
        return {QStringLiteral("print_to_usb"),
                QJsonObject{{QStringLiteral("printerName"), usbName},
                            {QStringLiteral("content"), text},
                            {QStringLiteral("encoding"), characterSet}}};
    return {QStringLiteral("print_to_network"),
            QJsonObject{{QStringLiteral("ip"), address},
                        {QStringLiteral("port"), port.isEmpty() ? QStringLiteral("9100") : port},
                        {QStringLiteral("content"), text},
                        {QStringLiteral("encoding"), characterSet}}};
}

PrintResult noHost()
{
    qCWarning(lcPrint) << "Print failed: no host to print through";
    return PrintResult::failure(QStringLiteral("Printing is not available without the desktop host"));
}

PrintResult resultOf(const HostReply &reply)
{
    if (reply.ok)
        return PrintResult::ok();
    qCWarning(lcPrint) << "Print failed:" << reply.error;
    return PrintResult::failure(reply.error);
}

QString detailsCommand()
{
    return QStringLiteral("get_printer_details_command");
}

} // namespace

// Parameters are taken by value, so the coroutine frame owns them across the co_await.
QCoro::Task<PrintResult> printRaw(QJsonObject connection, QString text)
{
    HostBridge *host = HostBridge::instance();
    if (!host)
        co_return noHost();
    const HostCall call = hostCallFor(connection, text);
    const HostReply reply = co_await host->invoke(call.name, call.args);
    co_return resultOf(reply);
}

QCoro::Task<QJsonArray> getSystemPrinters()
{
    HostBridge *host = HostBridge::instance();
    if (!host)
        co_return QJsonArray();
    const HostReply reply = co_await host->invoke(detailsCommand(), QJsonObject());
    // A failed reply or a non-array value gives an empty list.
    co_return reply.ok && reply.value.isArray() ? reply.value.toArray() : QJsonArray();
}

} // namespace kivo::printing
