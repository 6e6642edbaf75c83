/*
 * Plain value types that carry an HTTP request to a handler and its response back, with linear
 * header lookups over small lists.
 */
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

namespace kivo::backend {

// A request copied off the socket so a worker thread can handle it.
struct HttpRequest
{
    QByteArray method; // GET, HEAD, POST, PATCH, PUT, DELETE
    QString path;      // decoded path
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers; // names lower-case
    QByteArray body;

    // Matches the name exactly, so callers must pass it in lower case. The first match wins, and
    // an absent header gives an empty array; hasHeader tells absent from empty.
    [[nodiscard]] QByteArray header(const QByteArray &lowerName) const
    {
        for (const auto &[k, v] : headers)
            if (k == lowerName)
                return v;
        return {};
    }
    [[nodiscard]] bool hasHeader(const QByteArray &lowerName) const
    {
        for (const auto &h : headers)
            if (h.first == lowerName)
                return true;
        return false;
    }
};

struct HttpResponse
{
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool omitBody = false; // HEAD

    // Compares names case-insensitively and replaces the first match, so setting a header twice
    // leaves one entry; otherwise the header is appended.
    void setHeader(const QByteArray &name, const QByteArray &value)
    {
        for (auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
                h.second = value;
                return;
            }
        headers.append({name, value});
    }
    // Returns the first header whose name matches case-insensitively, or an empty array.
    [[nodiscard]] QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return {};
    }

    static HttpResponse json(int status, const QJsonValue &value);
    static HttpResponse rawJson(int status, const QByteArray &body,
                                const QByteArray &contentType = QByteArrayLiteral("application/json; charset=utf-8"));
    static HttpResponse empty(int status);
};

} // namespace kivo::backend
