/*
 * Sends text to a named printer queue as one raw document. printToSpooler encodes the text with
 * the requested encoding, or with UTF-8 when none is given, and rejects a blank printer name.
 * printRaw, built for either the Windows spooler or CUPS, opens the queue, starts a job, writes
 * the bytes and closes the job. Each failed step becomes a PrintOutcome that names the step and
 * gives its error code in hex.
 */
#include "SpoolerPrinter.h"

#include "TextEncoder.h"

#include <QByteArray>

#ifdef _WIN32
#  include <windows.h>
#  include <winspool.h>
#else
#  include <cups/cups.h>
#endif

namespace kivo::printers {

namespace {

[[nodiscard]] bool isBlank(const QString &text)
{
    for (const QChar c : text)
        if (!c.isSpace())
            return false;
    return true;
}

// Upper-case hex without leading zeros, so 255 gives "FF".
[[nodiscard]] QString codeText(unsigned long code)
{
    return QString::number(code, 16).toUpper();
}

// Builds messages such as "Failed to start print job (Error code: 0x1A)".
[[nodiscard]] PrintOutcome spoolerFailure(const char *what, unsigned long code)
{
    return PrintOutcome::failure(QString::fromLatin1(what) + QStringLiteral(" (Error code: 0x") + codeText(code)
                                 + QLatin1Char(')'));
}

#ifdef _WIN32

// Follows the spooler order OpenPrinter, StartDocPrinter, StartPagePrinter, WritePrinter, then
// closes in reverse. Each failure undoes exactly the steps already taken, so no handle or open
// document stays behind.
PrintOutcome printRaw(const QString &printerName, const QByteArray &bytes)
{
    std::wstring name = printerName.toStdWString();
    HANDLE printer = nullptr;
    if (!OpenPrinterW(name.data(), &printer, nullptr)) {
        const DWORD code = GetLastError();
        return PrintOutcome::failure(QStringLiteral("Failed to open printer '") + printerName
                                     + QStringLiteral("' (Error code: 0x") + codeText(code) + QLatin1Char(')'));
    }
    // The RAW data type hands the bytes to the printer without driver rendering.
    std::wstring documentName = QString::fromLatin1(kSpoolerDocumentName).toStdWString();
    std::wstring dataType = L"RAW";
    DOC_INFO_1W document{documentName.data(), nullptr, dataType.data()};
    if (StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&document)) == 0) {
        const DWORD code = GetLastError();
        ClosePrinter(printer);
        return spoolerFailure("Failed to start print job", code);
    }
    if (!StartPagePrinter(printer)) {
        const DWORD code = GetLastError();
        EndDocPrinter(printer);
        ClosePrinter(printer);
        return spoolerFailure("Failed to start print page", code);
    }
    DWORD written = 0;
    if (!WritePrinter(printer, const_cast<char *>(bytes.constData()), DWORD(bytes.size()), &written)) {
        const DWORD code = GetLastError();
        EndPagePrinter(printer);
        EndDocPrinter(printer);
        ClosePrinter(printer);
        return spoolerFailure("Failed to write to printer", code);
    }
    EndPagePrinter(printer);
    EndDocPrinter(printer);
    ClosePrinter(printer);
    return PrintOutcome::success();
}

#else

// A failing CUPS call normally leaves its IPP status behind; a transport failure may not, and a
// failure must never read as "0x0".
[[nodiscard]] unsigned long lastCupsError()
{
    const ipp_status_t status = cupsLastError();
    return status > IPP_STATUS_OK_CONFLICTING ? static_cast<unsigned long>(status)
                                              : static_cast<unsigned long>(IPP_STATUS_ERROR_INTERNAL);
}

// Holds the destination and its info for printRaw and frees both on every return path, info first;
// either pointer may be null.
class CupsDestination
{
public:
    explicit CupsDestination(cups_dest_t *dest) : m_dest(dest) {}
    ~CupsDestination()
    {
        if (m_info)
            cupsFreeDestInfo(m_info);
        if (m_dest)
            cupsFreeDests(1, m_dest);
    }
    CupsDestination(const CupsDestination &) = delete;
    CupsDestination &operator=(const CupsDestination &) = delete;

    cups_dest_t *m_dest;
    cups_dinfo_t *m_info = nullptr;
};

PrintOutcome printRaw(const QString &printerName, const QByteArray &bytes)
{
    const QByteArray name = printerName.toUtf8();
    // A null instance name selects the queue itself rather than one of its presets.
    CupsDestination destination(cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.constData(), nullptr));
    if (destination.m_dest)
        destination.m_info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, destination.m_dest);
    // The info is required because the job and document calls below all take it.
    if (!destination.m_dest || !destination.m_info) {
        // An unknown name may come back without a status of its own: that is "not found".
        const bool unknown = !destination.m_dest && cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
        // For example, an unknown queue name that left no error status is reported with the hex
        // code of IPP_STATUS_ERROR_NOT_FOUND, while a failed info lookup reports the last CUPS
        // status.
        const unsigned long code = unknown ? static_cast<unsigned long>(IPP_STATUS_ERROR_NOT_FOUND) : lastCupsError();
        return PrintOutcome::failure(QStringLiteral("Failed to open printer '") + printerName
                                     + QStringLiteral("' (Error code: 0x") + codeText(code) + QLatin1Char(')'));
    }
    cups_dest_t *dest = destination.m_dest;
    cups_dinfo_t *info = destination.m_info;

    int jobId = 0;
    // No job exists yet when this fails, so there is nothing to cancel.
    if (cupsCreateDestJob(CUPS_HTTP_DEFAULT, dest, info, &jobId, kSpoolerDocumentName, 0, nullptr) != IPP_STATUS_OK)
        return spoolerFailure("Failed to start print job", lastCupsError());

    // The final 1 marks this as the job's last document. Any result other than
    // HTTP_STATUS_CONTINUE means the upload never started, and the created job is cancelled.
    if (cupsStartDestDocument(CUPS_HTTP_DEFAULT, dest, info, jobId, kSpoolerDocumentName, CUPS_FORMAT_RAW, 0, nullptr, 1)
        != HTTP_STATUS_CONTINUE) {
        const unsigned long code = lastCupsError();
        cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest, jobId);
        return spoolerFailure("Failed to start print page", code);
    }
    // Empty content skips the write and goes straight to finishing, which submits an empty
    // document.
    if (!bytes.isEmpty()
        && cupsWriteRequestData(CUPS_HTTP_DEFAULT, bytes.constData(), size_t(bytes.size())) != HTTP_STATUS_CONTINUE) {
        const unsigned long code = lastCupsError();
        // Finishing first ends the document request still open on the default connection before
        // the cancel is sent.
        cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest, info);
        cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest, jobId);
        return spoolerFailure("Failed to write to printer", code);
    }
    // CUPS accepts the document only here; a refusal means the data never reached the queue.
    if (cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest, info) > IPP_STATUS_OK_CONFLICTING) {
        const unsigned long code = lastCupsError();
        cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest, jobId);
        return spoolerFailure("Failed to write to printer", code);
    }
    return PrintOutcome::success();
}

#endif

} // namespace

// The encoding step comes before the name check, but a blank name still fails before any spooler
// or CUPS call is made.
PrintOutcome printToSpooler(const QString &printerName, const QString &content, const std::optional<QString> &encoding)
{
    const QByteArray bytes = encoding ? TextEncoder::forLabel(*encoding).encode(content) : TextEncoder::utf8().encode(content);
    // An empty or whitespace-only name fails here.
    if (isBlank(printerName))
        return PrintOutcome::failure(QStringLiteral("Printer name is required"));
    return printRaw(printerName, bytes);
}

} // namespace kivo::printers
