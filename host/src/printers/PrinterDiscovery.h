#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivo::printers {

// One installed printer as the discovery commands report it.
struct PrinterDetails {
    QString name;
    QString driverName = QStringLiteral("Unknown");
    QString portName = QStringLiteral("Unknown");
    bool isDefault = false;
    std::optional<QString> status;
    std::optional<bool> shared;
    std::optional<bool> local;
    std::optional<bool> network;

    // Keys name, driver_name, port_name, printer_type (always null), is_default, status, shared,
    // local, network. QJsonObject keeps keys sorted; toJsonText() keeps this order.
    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] QByteArray toJsonText() const;

    bool operator==(const PrinterDetails &) const = default;
};

template <typename T>
struct DiscoveryResult {
    T value{};
    QString error; // set when ok is false
    bool ok = true;
};

// get_printer_details_command, list_usb_printers, list_printers.
[[nodiscard]] DiscoveryResult<QList<PrinterDetails>> getPrinterDetails();
[[nodiscard]] DiscoveryResult<QList<PrinterDetails>> listUsbPrinters();
[[nodiscard]] DiscoveryResult<QStringList> listPrinterNames();

// Printers whose port, in upper case, contains "USB".
[[nodiscard]] QList<PrinterDetails> usbPrintersOnly(const QList<PrinterDetails> &printers);

// A CUPS destination as the scheduler lists it: its name, default flag and attributes.
struct CupsDestinationInfo {
    QString name;
    bool isDefault = false;
    QMap<QString, QString> options;
};

// Maps a CUPS destination onto the printer record; nullopt for a destination without a name.
[[nodiscard]] std::optional<PrinterDetails> detailsFromCupsDestination(const CupsDestinationInfo &destination);

} // namespace kivo::printers

namespace kivo::printers {
// Discovery's diagnostic lines go to standard error; they never reach the caller.
void printDiscoveryDiagnostic(const QString &line);
} // namespace kivo::printers
