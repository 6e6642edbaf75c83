/*
 * Lists CUPS queues through the CUPS client library and turns each one into a printer record. Each
 * public call runs one enumeration: getPrinterDetails returns the records and listPrinterNames
 * keeps only their names. Either call writes a failure to stderr before returning it.
 */
#include "PrinterDiscovery.h"

#include <cups/cups.h>

namespace kivo::printers {

namespace {

DiscoveryResult<QList<PrinterDetails>> enumerateCupsDestinations()
{
    cups_dest_t *dests = nullptr;
    // cupsGetDests2 fills dests with count entries that must be freed afterwards, and
    // cupsLastError then tells whether the call failed.
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    DiscoveryResult<QList<PrinterDetails>> result;
    const ipp_status_t status = cupsLastError();
    // The scheduler answers "not found" when no queue exists: that is an empty list.
    if (count == 0 && status > IPP_STATUS_OK_CONFLICTING && status != IPP_STATUS_ERROR_NOT_FOUND) {
        result.ok = false;
        result.error = QStringLiteral("CUPS printer enumeration failed: ") + QString::fromUtf8(cupsLastErrorString());
        return result;
    }
    for (int i = 0; i < count; ++i) {
        const cups_dest_t &dest = dests[i];
        if (dest.instance) // instances are option presets of a queue listed on its own
            continue;
        CupsDestinationInfo info;
        // Names and options are copied into QStrings before cupsFreeDests releases the C strings
        // they came from.
        info.name = QString::fromUtf8(dest.name);
        info.isDefault = dest.is_default != 0;
        for (int o = 0; o < dest.num_options; ++o)
            info.options.insert(QString::fromUtf8(dest.options[o].name), QString::fromUtf8(dest.options[o].value));
        // Destinations with blank names are dropped here.
        if (auto details = detailsFromCupsDestination(info))
            result.value.append(*details);
    }
    cupsFreeDests(count, dests);
    return result;
}

} // namespace

DiscoveryResult<QList<PrinterDetails>> getPrinterDetails()
{
    auto result = enumerateCupsDestinations();
    if (!result.ok)
        printDiscoveryDiagnostic(QStringLiteral("Failed to get printers: ") + result.error);
    return result;
}

DiscoveryResult<QStringList> listPrinterNames()
{
    const auto printers = enumerateCupsDestinations();
    DiscoveryResult<QStringList> result;
    if (!printers.ok) {
        printDiscoveryDiagnostic(QStringLiteral("Failed to get printers: ") + printers.error);
        result.ok = false;
        result.error = printers.error;
        return result;
    }
    for (const PrinterDetails &printer : printers.value)
        result.value.append(printer.name);
    return result;
}

} // namespace kivo::printers
