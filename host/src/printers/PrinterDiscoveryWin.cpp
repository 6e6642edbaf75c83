// Windows discovery: WMI (Win32_Printer) first, for ports and states; the spooler's printer
// enumeration, names only, when WMI fails.

#include "PrinterDiscovery.h"

#ifndef _WIN32_DCOM
#  define _WIN32_DCOM
#endif
#include <windows.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <winspool.h>

#include <vector>

namespace kivo::printers {

namespace {

// What one discovery method gathers: full records from WMI, names alone from the spooler, or an
// error with ok cleared.
struct Enumeration {
    QList<PrinterDetails> printers;
    QStringList names;
    QString error;
    bool ok = true;
};

// The cast makes a failing HRESULT, which is negative as a signed value, print as eight upper-case
// hex digits instead of a negative number.
[[nodiscard]] QString hresultText(const char *step, HRESULT hr)
{
    return QStringLiteral("WMI %1 failed: HRESULT 0x%2")
        .arg(QString::fromLatin1(step), QString::number(static_cast<unsigned long>(hr), 16).toUpper());
}

// Owns one COM interface pointer and releases it on destruction. out() hands the raw slot to COM
// calls that create the object, so an object already stored there would be overwritten without
// being released.
template <typename T>
class ComRef
{
public:
    ComRef() = default;
    ~ComRef()
    {
        if (m_p)
            m_p->Release();
    }
    ComRef(const ComRef &) = delete;
    ComRef &operator=(const ComRef &) = delete;
    T **out() { return &m_p; }
    T *operator->() const { return m_p; }
    T *get() const { return m_p; }

private:
    T *m_p = nullptr;
};

// Owns a BSTR allocated from a wide string and frees it on destruction; the implicit conversion
// lets it be passed wherever a BSTR is expected.
class Bstr
{
public:
    explicit Bstr(const wchar_t *text) : m_value(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(m_value); }
    Bstr(const Bstr &) = delete;
    Bstr &operator=(const Bstr &) = delete;
    operator BSTR() const { return m_value; }

private:
    BSTR m_value;
};

// Owns a VARIANT that starts empty and is cleared on destruction, so any string a property read
// stores in it is freed.
class Variant
{
public:
    Variant() { VariantInit(&m_value); }
    ~Variant() { VariantClear(&m_value); }
    Variant(const Variant &) = delete;
    Variant &operator=(const Variant &) = delete;
    VARIANT *get() { return &m_value; }
    [[nodiscard]] bool present() const { return m_value.vt != VT_EMPTY && m_value.vt != VT_NULL; }

    // Only a non-null BSTR yields text; any other type gives nullopt, which callers replace with
    // their default.
    [[nodiscard]] std::optional<QString> text() const
    {
        if (m_value.vt != VT_BSTR || !m_value.bstrVal)
            return std::nullopt;
        return QString::fromWCharArray(m_value.bstrVal, int(SysStringLen(m_value.bstrVal)));
    }
    // Only VT_BOOL counts, and any value other than VARIANT_FALSE is true.
    [[nodiscard]] std::optional<bool> boolean() const
    {
        if (m_value.vt != VT_BOOL)
            return std::nullopt;
        return m_value.boolVal != VARIANT_FALSE;
    }
    // Converts in place, so after the first call the variant holds VT_I4. A value that cannot
    // become a 32-bit integer gives nullopt.
    [[nodiscard]] std::optional<long> integer()
    {
        if (!present())
            return std::nullopt;
        if (FAILED(VariantChangeType(&m_value, &m_value, 0, VT_I4)))
            return std::nullopt;
        return m_value.lVal;
    }

private:
    VARIANT m_value;
};

// Joins the thread to the multithreaded apartment for the object's lifetime. It uninitializes only
// when the join succeeded, S_FALSE included, which keeps CoInitializeEx and CoUninitialize
// balanced.
class ComApartment
{
public:
    ComApartment() : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComApartment()
    {
        if (SUCCEEDED(m_result))
            CoUninitialize();
    }
    ComApartment(const ComApartment &) = delete;
    ComApartment &operator=(const ComApartment &) = delete;
    // A thread that already has another apartment can still make the calls.
    [[nodiscard]] bool usable() const { return SUCCEEDED(m_result) || m_result == RPC_E_CHANGED_MODE; }
    [[nodiscard]] HRESULT result() const { return m_result; }

private:
    HRESULT m_result;
};

// Turns the PrinterStatus number into a word: 3 gives Idle and 7 gives Offline. A missing value,
// or any number outside 1 to 7, leaves status unset.
[[nodiscard]] std::optional<QString> statusWord(std::optional<long> status)
{
    if (!status)
        return std::nullopt;
    switch (*status) {
    case 1: return QStringLiteral("Other");
    case 2: return QStringLiteral("Unknown");
    case 3: return QStringLiteral("Idle");
    case 4: return QStringLiteral("Printing");
    case 5: return QStringLiteral("Warmup");
    case 6: return QStringLiteral("Stopped Printing");
    case 7: return QStringLiteral("Offline");
    default: return std::nullopt;
    }
}

[[nodiscard]] bool isBlank(const QString &text)
{
    for (const QChar c : text)
        if (!c.isSpace())
            return false;
    return true;
}

// Sets up COM, connects to ROOT\CIMV2, queries Win32_Printer and builds one record for each named
// row. Any failed step ends the enumeration with an error that names the step; the callers then
// ignore any rows already collected.
Enumeration enumerateWmi()
{
    Enumeration result;
    // Marks the result failed and returns a copy of it, so each early exit is a single return
    // fail(...).
    const auto fail = [&](const char *step, HRESULT hr) {
        result.ok = false;
        result.error = hresultText(step, hr);
        return result;
    };

    const ComApartment apartment;
    if (!apartment.usable())
        return fail("CoInitializeEx", apartment.result());
    // Security can be set only once per process. RPC_E_TOO_LATE means it is already set, and the
    // calls go on with that setting.
    const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(security) && security != RPC_E_TOO_LATE)
        return fail("CoInitializeSecurity", security);

    ComRef<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void **>(locator.out()));
    if (FAILED(hr))
        return fail("locator", hr);
    ComRef<IWbemServices> services;
    const Bstr nameSpace(L"ROOT\\CIMV2");
    hr = locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr, nullptr,
                                services.out());
    if (FAILED(hr))
        return fail("ConnectServer", hr);
    // Applies call-level authentication and impersonation to the services proxy before any query
    // goes through it.
    hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr))
        return fail("CoSetProxyBlanket", hr);

    const Bstr language(L"WQL");
    const Bstr narrow(L"SELECT Name, DriverName, PortName, Default, PrinterStatus, Shared, Local, Network FROM Win32_Printer");
    const Bstr everything(L"SELECT * FROM Win32_Printer");
    ComRef<IEnumWbemClassObject> rows;
    const long flags = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY;
    // The query with the column list runs first. If it is rejected, SELECT * runs instead, and the
    // same properties are read from its rows.
    hr = services->ExecQuery(language, narrow, flags, nullptr, rows.out());
    if (FAILED(hr)) {
        ComRef<IEnumWbemClassObject> allRows;
        hr = services->ExecQuery(language, everything, flags, nullptr, allRows.out());
        if (FAILED(hr))
            return fail("ExecQuery", hr);
        // Swapping the raw pointers makes rows own the fallback enumerator, and allRows releases
        // whatever rows held before.
        std::swap(*rows.out(), *allRows.out());
    }

    for (;;) {
        ComRef<IWbemClassObject> row;
        ULONG returned = 0;
        // Fetches one row at a time and waits without a time limit; returned 0 marks the end of
        // the rows.
        hr = rows->Next(static_cast<long>(WBEM_INFINITE), 1, row.out(), &returned);
        if (FAILED(hr))
            return fail("Next", hr);
        if (returned == 0)
            break;
        // The HRESULT from Get is ignored. The record relies on the Variant accessors giving
        // nullopt for any value that is not of the expected type, which brings in the defaults.
        const auto read = [&](const wchar_t *property, Variant &value) {
            row->Get(property, 0, value.get(), nullptr, nullptr);
        };
        Variant name, driver, port, isDefault, status, shared, local, network;
        read(L"Name", name);
        const std::optional<QString> printerName = name.text();
        // Rows without a string name, or with a blank one, are skipped before any of their other
        // properties are read.
        if (!printerName || isBlank(*printerName))
            continue;
        read(L"DriverName", driver);
        read(L"PortName", port);
        read(L"Default", isDefault);
        read(L"PrinterStatus", status);
        read(L"Shared", shared);
        read(L"Local", local);
        read(L"Network", network);

        PrinterDetails details;
        details.name = *printerName;
        details.driverName = driver.text().value_or(QStringLiteral("Unknown"));
        details.portName = port.text().value_or(QStringLiteral("Unknown"));
        details.isDefault = isDefault.boolean().value_or(false);
        details.status = statusWord(status.integer());
        details.shared = shared.boolean();
        details.local = local.boolean();
        details.network = network.boolean();
        // names and printers grow together, so the WMI name list matches the records in content
        // and order.
        result.names.append(details.name);
        result.printers.append(details);
    }
    return result;
}

// Lists local printers and printer connections at level 1, using the two-call EnumPrintersW
// pattern: first a sizing call, then the real call into a buffer of the reported size.
Enumeration enumerateSpooler()
{
    Enumeration result;
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD returned = 0;
    // The sizing call succeeds outright when there is nothing to list.
    if (EnumPrintersW(flags, nullptr, 1, nullptr, 0, &needed, &returned))
        return result;
    // Any error other than a too-small buffer means the sizing call itself failed.
    const DWORD firstError = GetLastError();
    if (firstError != ERROR_INSUFFICIENT_BUFFER) {
        result.ok = false;
        result.error = QStringLiteral("EnumPrinters first call failed, code: %1").arg(firstError);
        return result;
    }
    if (needed == 0)
        return result;
    // The level-1 structs sit at the start of the buffer and their name strings are stored in the
    // same buffer, so the names are copied out before the buffer goes away.
    std::vector<BYTE> buffer(needed);
    if (!EnumPrintersW(flags, nullptr, 1, buffer.data(), needed, &needed, &returned)) {
        result.ok = false;
        result.error = QStringLiteral("EnumPrinters second call failed, code: %1").arg(GetLastError());
        return result;
    }
    const auto *entries = reinterpret_cast<const PRINTER_INFO_1W *>(buffer.data());
    // Entries with a null name are skipped.
    for (DWORD i = 0; i < returned; ++i)
        if (entries[i].pName)
            result.names.append(QString::fromWCharArray(entries[i].pName));
    return result;
}

} // namespace

// WMI's records are used whenever WMI succeeds, even when it found no printers. The spooler is
// asked only after a WMI failure, and its printers carry just a name, with driver and port set to
// "Unknown" and every optional field null.
DiscoveryResult<QList<PrinterDetails>> getPrinterDetails()
{
    DiscoveryResult<QList<PrinterDetails>> result;
    const Enumeration wmi = enumerateWmi();
    if (wmi.ok) {
        result.value = wmi.printers;
        return result;
    }
    printDiscoveryDiagnostic(QStringLiteral("Failed to get printers: ") + wmi.error);
    const Enumeration spooler = enumerateSpooler();
    if (!spooler.ok) {
        printDiscoveryDiagnostic(QStringLiteral("Failed to get printers via WinAPI: ") + spooler.error);
        result.ok = false;
        result.error = spooler.error;
        return result;
    }
    for (const QString &name : spooler.names) {
        PrinterDetails details;
        details.name = name;
        result.value.append(details);
    }
    return result;
}

// Uses the same fallback order as getPrinterDetails but returns names only; the diagnostic for a
// WMI failure is worded differently here.
DiscoveryResult<QStringList> listPrinterNames()
{
    DiscoveryResult<QStringList> result;
    const Enumeration wmi = enumerateWmi();
    if (wmi.ok) {
        result.value = wmi.names;
        return result;
    }
    printDiscoveryDiagnostic(QStringLiteral("Failed to get printers via WMI: ") + wmi.error);
    const Enumeration spooler = enumerateSpooler();
    if (!spooler.ok) {
        printDiscoveryDiagnostic(QStringLiteral("Failed to get printers via WinAPI: ") + spooler.error);
        result.ok = false;
        result.error = spooler.error;
        return result;
    }
    result.value = spooler.names;
    return result;
}

} // namespace kivo::printers
