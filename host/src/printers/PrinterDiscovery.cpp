/*
 * Turns printer records into JSON and CUPS destination data into printer records, and holds the
 * USB filter and the stderr diagnostic writer that the platform discovery files share.
 * listUsbPrinters calls the platform's getPrinterDetails and keeps only printers on USB ports.
 * detailsFromCupsDestination is the step the CUPS enumeration applies to each queue. toJson builds
 * a QJsonObject, while toJsonText writes the same values by hand so the keys keep their declared
 * order.
 */
#include "PrinterDiscovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cstdio>

namespace kivo::printers {

namespace {

} // namespace

// Writes the line, then a newline, then flushes, so the whole line is out before the call returns.
void printDiscoveryDiagnostic(const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

namespace {

// True for an empty string and for one made only of whitespace.
[[nodiscard]] bool isBlank(const QString &text)
{
    for (const QChar c : text)
        if (!c.isSpace())
            return false;
    return true;
}

// An absent optional becomes JSON null, so the key is still written rather than left out.
[[nodiscard]] QJsonValue optionalJson(const std::optional<QString> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

[[nodiscard]] QJsonValue optionalJson(const std::optional<bool> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

} // namespace

// Unset optional fields come out as null, and printer_type is null for every printer.
QJsonObject PrinterDetails::toJson() const
{
    return QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("driver_name"), driverName},
        {QStringLiteral("port_name"), portName},
        {QStringLiteral("printer_type"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("is_default"), isDefault},
        {QStringLiteral("status"), optionalJson(status)},
        {QStringLiteral("shared"), optionalJson(shared)},
        {QStringLiteral("local"), optionalJson(local)},
        {QStringLiteral("network"), optionalJson(network)},
    };
}

QByteArray PrinterDetails::toJsonText() const
{
    const QJsonObject object = toJson();
    QByteArray text = "{";
    const char *keys[] = {"name", "driver_name", "port_name", "printer_type", "is_default",
                          "status", "shared", "local", "network"};
    for (const char *key : keys) {
        // A comma goes before every key but the first, because text holds only "{" until the first
        // key is written.
        if (text.size() > 1)
            text += ',';
        // QJsonDocument serializes only objects and arrays, so each value is wrapped in a
        // one-element array and the brackets are cut off. For example, true becomes [true], and
        // mid(1, 6 - 2) leaves true; strings keep their quotes and escaping.
        const QByteArray value = QJsonDocument(QJsonArray{object.value(QLatin1String(key))}).toJson(QJsonDocument::Compact);
        text += '"' + QByteArray(key) + "\":" + value.mid(1, value.size() - 2);
    }
    return text + '}';
}

DiscoveryResult<QList<PrinterDetails>> listUsbPrinters()
{
    // On failure the error passes through unchanged and no filtering happens.
    DiscoveryResult<QList<PrinterDetails>> result = getPrinterDetails();
    if (result.ok)
        result.value = usbPrintersOnly(result.value);
    return result;
}

QList<PrinterDetails> usbPrintersOnly(const QList<PrinterDetails> &printers)
{
    QList<PrinterDetails> usb;
    // Case-insensitive substring match on the port, so "usb001" and "USB001" both count, while a
    // port left as "Unknown" never does.
    for (const PrinterDetails &printer : printers)
        if (printer.portName.toUpper().contains(QStringLiteral("USB")))
            usb.append(printer);
    return usb;
}

std::optional<PrinterDetails> detailsFromCupsDestination(const CupsDestinationInfo &destination)
{
    // A whitespace-only name counts as missing, and the caller then drops the destination.
    if (isBlank(destination.name))
        return std::nullopt;
    PrinterDetails details;
    details.name = destination.name;
    details.isDefault = destination.isDefault;
    // A missing or empty attribute leaves the "Unknown" default in place.
    const QString model = destination.options.value(QStringLiteral("printer-make-and-model"));
    if (!model.isEmpty())
        details.driverName = model;
    const QString uri = destination.options.value(QStringLiteral("device-uri"));
    if (!uri.isEmpty())
        details.portName = uri;

    const QString state = destination.options.value(QStringLiteral("printer-state"));
    // Only "3", "4" and "5" are mapped; any other value, or no value, leaves status unset, which
    // is null in JSON.
    if (state == QStringLiteral("3"))
        details.status = QStringLiteral("Idle");
    else if (state == QStringLiteral("4"))
        details.status = QStringLiteral("Printing");
    else if (state == QStringLiteral("5"))
        details.status = QStringLiteral("Stopped Printing");

    const QString shared = destination.options.value(QStringLiteral("printer-is-shared"));
    // Only the exact strings "true" and "false" set the flag; anything else leaves it unknown.
    if (shared == QStringLiteral("true"))
        details.shared = true;
    else if (shared == QStringLiteral("false"))
        details.shared = false;

    // The device URI's scheme says whether the queue prints to a device on this machine or over
    // the network.
    const qsizetype colon = uri.indexOf(QLatin1Char(':'));
    if (colon > 0) {
        // The scheme is matched after lower-casing, so "IPP" counts too; any scheme not in this
        // list is taken as local.
        static const QStringList networkSchemes = {
            QStringLiteral("socket"), QStringLiteral("ipp"),   QStringLiteral("ipps"),  QStringLiteral("http"),
            QStringLiteral("https"),  QStringLiteral("lpd"),   QStringLiteral("smb"),   QStringLiteral("dnssd"),
            QStringLiteral("mdns"),   QStringLiteral("ipp14"), QStringLiteral("implicitclass"),
        };
        const bool network = networkSchemes.contains(uri.left(colon).toLower());
        details.network = network;
        details.local = !network;
    }
    return details;
}

} // namespace kivo::printers
