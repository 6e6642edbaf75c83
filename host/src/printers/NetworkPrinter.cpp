/*
 * Sends text to a raw TCP printer given a numeric IPv4 or bracketed IPv6 address and a port.
 * printToNetwork encodes the content with the named encoding or UTF-8 and parses "ip:port"
 * strictly, with no name lookup. It connects in non-blocking mode so the wait can be bounded by a
 * deadline, switches back to blocking mode and writes the whole buffer in a loop. Platform
 * differences (error text, closing, the non-blocking switch, broken-pipe signals) sit behind small
 * helpers, and once a socket exists SocketGuard closes it on every return. Failures come back as
 * PrintOutcome messages starting "Invalid address", "Connection failed" or "Write failed".
 */
#include "NetworkPrinter.h"

#include "TextEncoder.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#  include <winsock2.h>
#  include <ws2tcpip.h>
#  include <windows.h>
#else
#  include <arpa/inet.h>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace kivo::printers {

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
// Marks a failed socket() call; SocketGuard skips closing it.
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
using AddressLength = int;

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer through
// the cast argument. When the lookup fails, the text is "error N".
QString systemErrorText(int code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = length ? QString::fromWCharArray(buffer, int(length)).trimmed()
                          : QStringLiteral("error %1").arg(code);
    // The system-allocated buffer is freed here on both paths.
    LocalFree(buffer);
    return text;
}

int lastSocketError() { return WSAGetLastError(); }
void closeSocket(NativeSocket s) { closesocket(s); }
// Interrupted calls are retried by their callers rather than reported.
bool isInterrupted(int code) { return code == WSAEINTR; }

bool setNonBlocking(NativeSocket s, bool on)
{
    // FIONBIO takes 1 to turn non-blocking on and 0 to turn it off.
    u_long mode = on ? 1 : 0;
    return ioctlsocket(s, FIONBIO, &mode) == 0;
}

// A pending Winsock connect reports WOULDBLOCK; both codes mean "still connecting", not failure.
bool connectInProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

struct WinsockSession {
    // WSAStartup must succeed before any socket call. Cleanup runs only when startup did, keeping
    // the two balanced.
    WinsockSession() { ok = WSAStartup(MAKEWORD(2, 2), &data) == 0; }
    ~WinsockSession()
    {
        if (ok)
            WSACleanup();
    }
    WSADATA data{};
    bool ok = false;
};
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
using AddressLength = socklen_t;

QString systemErrorText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }
int lastSocketError() { return errno; }
void closeSocket(NativeSocket s) { ::close(s); }
bool isInterrupted(int code) { return code == EINTR; }

bool setNonBlocking(NativeSocket s, bool on)
{
    // Reads the current flags first so only O_NONBLOCK changes and the other status flags survive.
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0)
        return false;
    return fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Only EINPROGRESS means a pending connect; any other code is a real failure.
bool connectInProgress(int code) { return code == EINPROGRESS; }
#endif

// Closes the socket on every path out of the print.
class SocketGuard
{
public:
    // Takes ownership of the handle. Copying is deleted so the same socket is never closed twice.
    explicit SocketGuard(NativeSocket s) : m_socket(s) {}
    ~SocketGuard()
    {
        if (m_socket != kNoSocket)
            closeSocket(m_socket);
    }
    SocketGuard(const SocketGuard &) = delete;
    SocketGuard &operator=(const SocketGuard &) = delete;
    [[nodiscard]] NativeSocket get() const { return m_socket; }

private:
    NativeSocket m_socket;
};

// The storage is large enough for either family. `length` tells connect how much of it is used,
// and `family` is passed to socket().
struct SocketAddress {
    sockaddr_storage storage{};
    AddressLength length = 0;
    int family = AF_INET;
};

// Empty text is refused, so an empty port or octet fails. Only ASCII 0-9 count.
[[nodiscard]] bool allDigits(QStringView s)
{
    if (s.isEmpty())
        return false;
    for (const QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

[[nodiscard]] std::optional<quint16> parsePort(QStringView s)
{
    if (!allDigits(s))
        return std::nullopt;
    // The bound is checked after every digit, so a long string is refused before the value can
    // overflow: "65536" fails at its last digit. Leading zeros are allowed in a port, so "09100"
    // gives 9100.
    quint32 value = 0;
    for (const QChar c : s) {
        value = value * 10 + quint32(c.unicode() - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return quint16(value);
}

[[nodiscard]] std::optional<in_addr> parseIpv4(QStringView s)
{
    const QList<QStringView> parts = s.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    quint32 address = 0;
    for (const QStringView part : parts) {
        if (!allDigits(part) || part.size() > 3 || (part.size() > 1 && part.front() == QLatin1Char('0')))
            return std::nullopt;
        const uint value = part.toUInt();
        if (value > 255)
            return std::nullopt;
        address = (address << 8) | value;
    }
    in_addr result{};
    result.s_addr = htonl(address);
    return result;
}

[[nodiscard]] std::optional<in6_addr> parseIpv6(QStringView s)
{
    // Refuses anything but digits, hex letters, ':' and '.' before inet_pton does the full parse,
    // so a zone suffix such as "%eth0" is refused.
    for (const QChar c : s)
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F')) || c == QLatin1Char(':') || c == QLatin1Char('.')))
            return std::nullopt;
    in6_addr result{};
    if (inet_pton(AF_INET6, s.toLatin1().constData(), &result) != 1)
        return std::nullopt;
    return result;
}

// "a.b.c.d:port" or "[v6]:port", numeric only.
[[nodiscard]] std::optional<SocketAddress> parseSocketAddress(QStringView text)
{
    SocketAddress address;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QStringLiteral("]:"));
        if (close < 0)
            return std::nullopt;
        // The address lies between '[' and the first "]:", and the port follows: "[::1]:9100"
        // gives close 4, ip "::1" and port "9100".
        const auto ip = parseIpv6(text.mid(1, close - 1));
        const auto port = parsePort(text.mid(close + 2));
        if (!ip || !port)
            return std::nullopt;
        // The zero-initialized storage leaves the flow and scope fields at 0.
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = *ip;
        v6->sin6_port = htons(*port);
        address.length = sizeof(sockaddr_in6);
        address.family = AF_INET6;
        return address;
    }
    // Splits at the first colon, so an unbracketed IPv6 such as "::1:9100" leaves an empty IPv4
    // part and is refused.
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    const auto ip = parseIpv4(text.left(colon));
    const auto port = parsePort(text.mid(colon + 1));
    if (!ip || !port)
        return std::nullopt;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address.storage);
    v4->sin_family = AF_INET;
    v4->sin_addr = *ip;
    v4->sin_port = htons(*port);
    address.length = sizeof(sockaddr_in);
    address.family = AF_INET;
    return address;
}

// Writes in the local 8-bit encoding and flushes each line.
void printLine(const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Waits for the started connection; returns 0 when it completed, the socket error when it failed,
// and -1 when the wait ran out.
[[nodiscard]] int waitForConnection(NativeSocket s, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a retry after an interrupt waits only for the time left.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return -1;
#ifdef _WIN32
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // Splits the remaining milliseconds into timeval parts: 2500 ms gives 2 s and 500000 µs.
        // Winsock ignores select's first argument and reports a failed connect through the
        // exception set.
        timeval tv{long(left.count() / 1000), long((left.count() % 1000) * 1000)};
        const int ready = select(0, nullptr, &writable, &failed, &tv);
#else
        pollfd pfd{s, POLLOUT, 0};
        // POLLOUT fires both when the connect succeeds and when it fails; SO_ERROR below tells the
        // two apart.
        const int ready = poll(&pfd, 1, int(left.count()));
#endif
        if (ready == 0)
            return -1;
        if (ready < 0) {
            const int code = lastSocketError();
            if (isInterrupted(code))
                continue;
            return code;
        }
        int error = 0;
        AddressLength length = sizeof error;
        // SO_ERROR is 0 once connected, otherwise it holds the connect's error, which becomes the
        // result.
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) != 0)
            return lastSocketError();
        // A non-negative return is kept apart from -1, which only the timeout returns.
        return error;
    }
}

} // namespace

PrintOutcome printToNetwork(const QString &ip, const QString &port, const QString &content,
                            const std::optional<QString> &encoding, NetworkPrintTimings timings)
{
    // Logged before the address is checked, so refused addresses also appear in the output.
    printLine(QStringLiteral("Attempting to print to ") + ip + QLatin1Char(':') + port + QStringLiteral(" with encoding ")
              + encoding.value_or(QStringLiteral("(not given)")));

    // The content is encoded before the address is parsed, using UTF-8 when no encoding is given.
    const QByteArray bytes = encoding ? TextEncoder::forLabel(*encoding).encode(content) : TextEncoder::utf8().encode(content);

    // The joined text is quoted verbatim in the error, as the printer tests expect.
    const QString joined = ip + QLatin1Char(':') + port;
    const auto address = parseSocketAddress(joined);
    if (!address)
        return PrintOutcome::failure(QStringLiteral("Invalid address: ") + joined);

#ifdef _WIN32
    // One Winsock session per print, cleaned up when the function returns.
    const WinsockSession winsock;
    if (!winsock.ok)
        return PrintOutcome::failure(QStringLiteral("Connection failed: ") + systemErrorText(lastSocketError()));
#endif

#if defined(SOCK_CLOEXEC)
    // Where SOCK_CLOEXEC exists, child processes do not inherit the socket.
    const SocketGuard socket(::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
    const SocketGuard socket(::socket(address->family, SOCK_STREAM, 0));
#endif
    if (socket.get() == kNoSocket)
        return PrintOutcome::failure(QStringLiteral("Connection failed: ") + systemErrorText(lastSocketError()));

#ifdef SO_NOSIGPIPE
    // No MSG_NOSIGNAL here: a printer that hangs up must fail the send, not kill the host.
    const int noSigPipe = 1;
    setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &noSigPipe, sizeof noSigPipe);
#endif
    // Non-blocking mode is used only for the connect, so its wait is bounded by connectTimeout
    // instead of the system's own connect timeout.
    if (!setNonBlocking(socket.get(), true))
        return PrintOutcome::failure(QStringLiteral("Connection failed: ") + systemErrorText(lastSocketError()));
    int connectError = 0;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address->storage), address->length) != 0) {
        const int code = lastSocketError();
        // A pending code just means "wait"; any other code is recorded as the failure.
        if (!connectInProgress(code))
            connectError = code;
    }
    // Switches back to blocking so the sends below block normally. A failure here counts only when
    // no connect error was already recorded.
    if (!setNonBlocking(socket.get(), false) && connectError == 0)
        connectError = lastSocketError();
    // Even a connect that returned 0 goes through the wait, which then returns at once with
    // SO_ERROR 0.
    if (connectError == 0) {
        const int waited = waitForConnection(socket.get(), timings.connectTimeout);
        if (waited < 0)
            return PrintOutcome::failure(QStringLiteral("Connection failed: connection timed out"));
        connectError = waited;
    }
    if (connectError != 0)
        return PrintOutcome::failure(QStringLiteral("Connection failed: ") + systemErrorText(connectError));

    const char *data = bytes.constData();
    qsizetype remaining = bytes.size();
    while (remaining > 0) {
#ifdef _WIN32
        // Winsock send takes an int length, so each chunk is capped at 1 << 30 bytes.
        const int chunk = int(std::min<qsizetype>(remaining, 1 << 30));
        const auto sent = ::send(socket.get(), data, chunk, 0);
#elif defined(MSG_NOSIGNAL)
        // MSG_NOSIGNAL turns a peer hang-up into an error return instead of a SIGPIPE.
        const auto sent = ::send(socket.get(), data, size_t(remaining), MSG_NOSIGNAL);
#else
        const auto sent = ::send(socket.get(), data, size_t(remaining), 0);
#endif
        if (sent < 0) {
            const int code = lastSocketError();
            // An interrupted send is retried from the same position.
            if (isInterrupted(code))
                continue;
            return PrintOutcome::failure(QStringLiteral("Write failed: ") + systemErrorText(code));
        }
        // A send that accepts zero bytes is treated as failure so the loop cannot spin forever.
        if (sent == 0)
            return PrintOutcome::failure(QStringLiteral("Write failed: failed to write whole buffer"));
        // Partial sends advance through the buffer until nothing is left.
        data += sent;
        remaining -= sent;
    }

    // The count is encoded bytes, not characters of `content`.
    printLine(QStringLiteral("Print successful (%1 bytes sent)").arg(bytes.size()));
    return PrintOutcome::success();
}

} // namespace kivo::printers
