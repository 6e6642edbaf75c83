/*
 * Serves one storage bucket from two parallel trees on disk: object bytes under the objects
 * folder, and one JSON sidecar per object under the meta folder at the same relative path plus
 * ".json". handle maps the path and method to list, upload, download or remove. Each of these
 * checks the object name with validName before building any path, and upload, remove and list also
 * gate access through mayWrite, which ties the first path segment to the caller's merchant id.
 * Upload writes the sidecar (id, timestamps, mimetype, cache control, size, eTag); download and
 * list read it back and fall back to defaults when it is absent.
 */
#include "StorageService.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>

namespace kivo::backend {
namespace {

// Client errors travel with HTTP 400 and the real meaning in statusCode, as the hosted service answers.
HttpResponse storageError(const QString &statusCode, const QString &error, const QString &message)
{
    // Only the first character of statusCode picks the HTTP status: "413" gives HTTP 400 carrying
    // statusCode "413", while "500" gives HTTP 500.
    const int http = statusCode.startsWith(u'5') ? 500 : 400;
    return HttpResponse::json(http, QJsonObject{{QStringLiteral("statusCode"), statusCode},
                                                {QStringLiteral("error"), error},
                                                {QStringLiteral("message"), message}});
}

// Used by upload and remove when mayWrite refuses the caller; it reports statusCode 403 inside an
// HTTP 400.
HttpResponse denied()
{
    return storageError(QStringLiteral("403"), QStringLiteral("Unauthorized"),
                        QStringLiteral("new row violates row-level security policy"));
}

// UTC timestamp with milliseconds, stored as created_at and updated_at in the sidecars.
QString isoNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The merchant folder a caller may write: its own store id, or anything for the service role.
bool mayWrite(const RequestContext &ctx, const QStringList &segments)
{
    // The service role may write any path, including a bare top-level name.
    if (ctx.role == QStringLiteral("service_role"))
        return true;
    // Every role except service_role and authenticated, anon included, is refused.
    if (ctx.role != QStringLiteral("authenticated"))
        return false;
    // Claims that are missing or not valid JSON give an empty object, so merchant ends up empty
    // and the check fails.
    const auto claims = QJsonDocument::fromJson(ctx.claimsJson).object();
    const QString merchant =
        claims.value(QStringLiteral("app_metadata")).toObject().value(QStringLiteral("merchant_id")).toString();
    // A name must have at least two segments: with merchant "m1", ["m1","logo.png"] passes, while
    // ["m1"] alone or ["m2","a.png"] fails.
    return !merchant.isEmpty() && segments.size() >= 2 && segments.first() == merchant;
}

// Holds the file bytes, their content type and an optional cache-control value, either from a raw
// body or from a multipart form.
struct UploadBody
{
    QByteArray data;
    QByteArray contentType;
    QString cacheControl;
};

// Returns nullopt when a multipart body is malformed or has no file part. Other content types take
// the whole body as the file.
std::optional<UploadBody> parseUpload(const HttpRequest &request)
{
    UploadBody out;
    const QByteArray type = request.header("content-type");
    // The Cache-Control request header is the default; a multipart "cacheControl" field overrides
    // it.
    out.cacheControl = QString::fromLatin1(request.header("cache-control"));
    if (!type.startsWith("multipart/form-data")) {
        out.data = request.body;
        // A missing Content-Type is stored as application/octet-stream.
        out.contentType = type.isEmpty() ? QByteArrayLiteral("application/octet-stream") : type;
        return out;
    }
    const qsizetype b = type.indexOf("boundary=");
    if (b < 0)
        return std::nullopt;
    // 9 is the length of "boundary=", so the boundary text starts right after it.
    QByteArray boundary = type.mid(b + 9);
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
    const QByteArray delimiter = "--" + boundary;
    const QByteArray &body = request.body;
    qsizetype pos = body.indexOf(delimiter);
    bool haveFile = false;
    while (pos >= 0) {
        // pos now points just past a delimiter; a following "--" marks the closing delimiter,
        // which ends the loop.
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break;
        // Skips the line break after the delimiter, so pos lands on the first header of the part.
        pos += 2; // CRLF
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
        if (headerEnd < 0)
            return std::nullopt;
        const QByteArray headers = body.mid(pos, headerEnd - pos);
        // A part's content ends at the CRLF that comes before the next delimiter, so the content
        // never includes that line break.
        const qsizetype next = body.indexOf(QByteArray("\r\n" + delimiter), headerEnd + 4);
        if (next < 0)
            return std::nullopt;
        const QByteArray content = body.mid(headerEnd + 4, next - headerEnd - 4);
        QByteArray partType;
        QByteArray disposition;
        for (const auto &line : headers.split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.toLower().startsWith("content-type:"))
                partType = l.mid(13).trimmed();
            if (l.toLower().startsWith("content-disposition:"))
                disposition = l.mid(20).trimmed();
        }
        if (disposition.contains("name=\"cacheControl\"")) {
            out.cacheControl = QString::fromUtf8(content);
        } else if (!haveFile && (disposition.contains("filename=") || disposition.contains("name=\"\""))) {
            out.data = content;
            out.contentType = partType.isEmpty() ? QByteArrayLiteral("application/octet-stream") : partType;
            haveFile = true;
        }
        // Skips the CRLF so that pos sits on the next delimiter for the next pass.
        pos = next + 2;
    }
    if (!haveFile)
        return std::nullopt;
    return out;
}

} // namespace

StorageService::StorageService(const ServerConfig &config)
    : m_objects(config.dataDir + QStringLiteral("/storage/objects/") + kBucket)
    , m_meta(config.dataDir + QStringLiteral("/storage/meta/") + kBucket)
    , m_maxBytes(config.maxUploadBytes)
{
}

// Leading and trailing slashes are stripped and empty segments dropped, so "/a//b/" becomes
// ["a","b"]. Names are rejected when their total UTF-8 size exceeds 1024 bytes, when a segment
// exceeds 255 bytes, when a segment is "." or "..", or when it holds a control character, DEL or a
// backslash.
std::optional<QStringList> StorageService::validName(const QString &raw)
{
    QString name = raw;
    while (name.startsWith(u'/'))
        name.remove(0, 1);
    while (name.endsWith(u'/'))
        name.chop(1);
    if (name.isEmpty() || name.toUtf8().size() > 1024)
        return std::nullopt;
    QStringList segments;
    for (const auto &segment : name.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == QStringLiteral(".") || segment == QStringLiteral("..") || segment.toUtf8().size() > 255)
            return std::nullopt;
        for (const QChar c : segment)
            if (c.unicode() < 0x20 || c == u'\\' || c.unicode() == 0x7f)
                return std::nullopt;
        segments.append(segment);
    }
    // Catches names made only of slashes, such as "///", which leave no segments after splitting.
    if (segments.isEmpty())
        return std::nullopt;
    return segments;
}

HttpResponse StorageService::handle(const RequestContext &ctx, const HttpRequest &request, const QString &subPath) const
{
    const QByteArray &m = request.method;
    // Splits "bucket/rest/of/name" at the first slash. A path with no slash is all bucket and has
    // an empty name, which validName later rejects.
    auto splitBucket = [](const QString &rest, QString &bucket, QString &name) {
        const qsizetype slash = rest.indexOf(u'/');
        bucket = slash < 0 ? rest : rest.left(slash);
        name = slash < 0 ? QString() : rest.mid(slash + 1);
    };
    QString bucket;
    QString name;
    // The list and public routes must be tested before the generic "object/" route, because both
    // begin with it. 12 is the length of "object/list/".
    if (subPath.startsWith(QStringLiteral("object/list/")) && m == "POST") {
        if (subPath.mid(12) != kBucket)
            return storageError(QStringLiteral("404"), QStringLiteral("Bucket not found"), QStringLiteral("Bucket not found"));
        return list(ctx, request);
    }
    // The public route reads objects with no role check. 14 is the length of "object/public/".
    if (subPath.startsWith(QStringLiteral("object/public/")) && (m == "GET" || m == "HEAD")) {
        splitBucket(subPath.mid(14), bucket, name);
        if (bucket != kBucket)
            return storageError(QStringLiteral("404"), QStringLiteral("Bucket not found"), QStringLiteral("Bucket not found"));
        return download(request, name);
    }
    if (subPath.startsWith(QStringLiteral("object/"))) {
        splitBucket(subPath.mid(7), bucket, name);
        if (bucket != kBucket)
            return storageError(QStringLiteral("404"), QStringLiteral("Bucket not found"), QStringLiteral("Bucket not found"));
        if (m == "POST" || m == "PUT")
            return upload(ctx, request, name);
        if (m == "GET" || m == "HEAD") {
            // On the non-public route, anon callers get the same 404 as a missing object.
            if (ctx.role == QStringLiteral("anon"))
                return storageError(QStringLiteral("404"), QStringLiteral("not_found"), QStringLiteral("Object not found"));
            return download(request, name);
        }
        if (m == "DELETE")
            return remove(ctx, name);
    }
    // Unknown paths and unsupported methods end here, for example a PATCH on an object.
    return storageError(QStringLiteral("404"), QStringLiteral("not_found"), QStringLiteral("Route not found"));
}

HttpResponse StorageService::upload(const RequestContext &ctx, const HttpRequest &request, const QString &name) const
{
    const auto segments = validName(name);
    if (!segments)
        return storageError(QStringLiteral("400"), QStringLiteral("InvalidKey"), QStringLiteral("Invalid key: %1").arg(name));
    if (!mayWrite(ctx, *segments))
        return denied();
    const auto body = parseUpload(request);
    if (!body)
        return storageError(QStringLiteral("400"), QStringLiteral("InvalidRequest"), QStringLiteral("No file in the request"));
    if (body->data.size() > m_maxBytes)
        return storageError(QStringLiteral("413"), QStringLiteral("Payload too large"),
                            QStringLiteral("The object exceeded the maximum allowed size"));
    const QString relative = segments->join(u'/');
    const QString path = m_objects + u'/' + relative;
    const QString metaPath = m_meta + u'/' + relative + QStringLiteral(".json");
    // PUT replaces; POST replaces only when asked to.
    const bool upsert = request.method == "PUT" || request.header("x-upsert") == "true";
    const QFileInfo existing(path);
    if (existing.exists() && !upsert)
        return storageError(QStringLiteral("409"), QStringLiteral("Duplicate"), QStringLiteral("The resource already exists"));
    // A name that already exists as a folder cannot be stored as a file, even on upsert.
    if (existing.isDir())
        return storageError(QStringLiteral("400"), QStringLiteral("InvalidKey"), QStringLiteral("Invalid key: %1").arg(name));
    // Creates the parent folders in both trees, so that a name such as "m1/menu/a.png" can be
    // written.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !QDir().mkpath(QFileInfo(metaPath).absolutePath()))
        return storageError(QStringLiteral("500"), QStringLiteral("internal"), QStringLiteral("Cannot store the object"));

    QJsonObject meta;
    QFile oldMeta(metaPath);
    // Reading the old sidecar keeps the id and created_at across replacements; only updated_at and
    // the content fields change.
    if (oldMeta.open(QIODevice::ReadOnly))
        meta = QJsonDocument::fromJson(oldMeta.readAll()).object();
    const QString now = isoNow();
    if (meta.value(QStringLiteral("id")).toString().isEmpty()) {
        meta.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
        meta.insert(QStringLiteral("created_at"), now);
    }
    QString cache = body->cacheControl.isEmpty() ? QStringLiteral("3600") : body->cacheControl;
    // A bare number becomes a max-age, while values with '=' stay as given: "" becomes
    // "max-age=3600", "600" becomes "max-age=600", and "public, max-age=60" is kept unchanged.
    if (!cache.startsWith(QStringLiteral("max-age=")) && !cache.contains(u'='))
        cache = QStringLiteral("max-age=") + cache;
    meta.insert(QStringLiteral("updated_at"), now);
    meta.insert(QStringLiteral("mimetype"), QString::fromLatin1(body->contentType));
    meta.insert(QStringLiteral("cacheControl"), cache);
    meta.insert(QStringLiteral("size"), body->data.size());
    // The eTag is the MD5 hex of the bytes inside double quotes, the exact form that download
    // compares against If-None-Match.
    meta.insert(QStringLiteral("eTag"),
                QString(u'"' + QString::fromLatin1(QCryptographicHash::hash(body->data, QCryptographicHash::Md5).toHex()) + u'"'));

    // QSaveFile writes to a temporary file and commit() renames it into place, so readers see
    // either the old content or the new, never a partial write. The object is committed before its
    // sidecar.
    QSaveFile file(path);
    QSaveFile metaFile(metaPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(body->data) != body->data.size() || !file.commit()
        || !metaFile.open(QIODevice::WriteOnly) || metaFile.write(QJsonDocument(meta).toJson(QJsonDocument::Compact)) < 0
        || !metaFile.commit())
        return storageError(QStringLiteral("500"), QStringLiteral("internal"), QStringLiteral("Cannot store the object"));
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("Key"), QString(kBucket + u'/' + relative)},
                                               {QStringLiteral("Id"), meta.value(QStringLiteral("id")).toString()}});
}

HttpResponse StorageService::list(const RequestContext &ctx, const HttpRequest &request) const
{
    // A body that is missing or not JSON gives an empty object, so every option below takes its
    // default.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString prefix = body.value(QStringLiteral("prefix")).toString();
    // A missing limit means 100; any value is clamped into 0..1000, so 5000 becomes 1000.
    const int limit = std::clamp(body.value(QStringLiteral("limit")).toInt(100), 0, 1000);
    const int offset = std::max(0, body.value(QStringLiteral("offset")).toInt(0));
    const QString search = body.value(QStringLiteral("search")).toString();
    // Only sortBy.order is read; entries are always sorted by name.
    const bool descending = body.value(QStringLiteral("sortBy")).toObject().value(QStringLiteral("order")).toString()
        == QStringLiteral("desc");

    QStringList segments;
    // An empty prefix, a blank one or "/" lists the bucket root.
    if (!prefix.trimmed().isEmpty() && prefix != QStringLiteral("/")) {
        auto valid = validName(prefix);
        if (!valid)
            return storageError(QStringLiteral("400"), QStringLiteral("InvalidKey"), QStringLiteral("Invalid prefix"));
        segments = *valid;
    }
    // Listing is as private as writing: a store sees its own folder only.
    QStringList probe = segments;
    // Adds a dummy segment so that a one-segment prefix such as "m1" passes mayWrite's two-segment
    // rule. With an empty prefix the probe is just ["x"], which passes for the service role but
    // not for a merchant whose id differs from "x".
    probe.append(QStringLiteral("x"));
    if (!mayWrite(ctx, probe))
        return HttpResponse::json(200, QJsonArray());

    QDir dir(m_objects + (segments.isEmpty() ? QString() : u'/' + segments.join(u'/')));
    QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    if (descending)
        std::reverse(entries.begin(), entries.end());
    QJsonArray out;
    int skipped = 0;
    for (const auto &entry : entries) {
        if (!search.isEmpty() && !entry.fileName().startsWith(search, Qt::CaseInsensitive))
            continue;
        // The offset counts only entries that match search: with offset 2, the first two matches
        // are skipped.
        if (skipped++ < offset)
            continue;
        if (out.size() >= limit)
            break;
        // Folders are listed with null id, dates and metadata, which marks them apart from
        // objects.
        if (entry.isDir()) {
            out.append(QJsonObject{{QStringLiteral("name"), entry.fileName()},
                                   {QStringLiteral("id"), QJsonValue()},
                                   {QStringLiteral("updated_at"), QJsonValue()},
                                   {QStringLiteral("created_at"), QJsonValue()},
                                   {QStringLiteral("last_accessed_at"), QJsonValue()},
                                   {QStringLiteral("metadata"), QJsonValue()}});
            continue;
        }
        QFile metaFile(m_meta + (segments.isEmpty() ? QString() : u'/' + segments.join(u'/')) + u'/' + entry.fileName()
                       + QStringLiteral(".json"));
        QJsonObject meta;
        if (metaFile.open(QIODevice::ReadOnly))
            meta = QJsonDocument::fromJson(metaFile.readAll()).object();
        // Size and contentLength come from the file itself rather than the sidecar;
        // last_accessed_at and lastModified both repeat updated_at.
        out.append(QJsonObject{
            {QStringLiteral("name"), entry.fileName()},
            {QStringLiteral("id"), meta.value(QStringLiteral("id"))},
            {QStringLiteral("updated_at"), meta.value(QStringLiteral("updated_at"))},
            {QStringLiteral("created_at"), meta.value(QStringLiteral("created_at"))},
            {QStringLiteral("last_accessed_at"), meta.value(QStringLiteral("updated_at"))},
            {QStringLiteral("metadata"),
             QJsonObject{{QStringLiteral("eTag"), meta.value(QStringLiteral("eTag"))},
                         {QStringLiteral("size"), entry.size()},
                         {QStringLiteral("mimetype"), meta.value(QStringLiteral("mimetype"))},
                         {QStringLiteral("cacheControl"), meta.value(QStringLiteral("cacheControl"))},
                         {QStringLiteral("lastModified"), meta.value(QStringLiteral("updated_at"))},
                         {QStringLiteral("contentLength"), entry.size()},
                         {QStringLiteral("httpStatusCode"), 200}}}});
    }
    return HttpResponse::json(200, out);
}

HttpResponse StorageService::download(const HttpRequest &request, const QString &name) const
{
    const auto segments = validName(name);
    // A bad name is reported as a missing object instead of InvalidKey.
    if (!segments)
        return storageError(QStringLiteral("404"), QStringLiteral("not_found"), QStringLiteral("Object not found"));
    const QString relative = segments->join(u'/');
    QFile file(m_objects + u'/' + relative);
    // Folders are not served: only regular files that open get past this check.
    if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly))
        return storageError(QStringLiteral("404"), QStringLiteral("not_found"), QStringLiteral("Object not found"));
    QJsonObject meta;
    QFile metaFile(m_meta + u'/' + relative + QStringLiteral(".json"));
    if (metaFile.open(QIODevice::ReadOnly))
        meta = QJsonDocument::fromJson(metaFile.readAll()).object();
    HttpResponse r;
    r.status = 200;
    r.body = file.readAll();
    const QString type = meta.value(QStringLiteral("mimetype")).toString(QStringLiteral("application/octet-stream"));
    r.setHeader("Content-Type", type.toUtf8());
    // Without a sidecar, the object is served as application/octet-stream with max-age=3600 and no
    // ETag.
    r.setHeader("Cache-Control", meta.value(QStringLiteral("cacheControl")).toString(QStringLiteral("max-age=3600")).toUtf8());
    const QByteArray etag = meta.value(QStringLiteral("eTag")).toString().toUtf8();
    if (!etag.isEmpty())
        r.setHeader("ETag", etag);
    // The match is exact byte for byte: a 304 keeps the headers but drops the body.
    if (!etag.isEmpty() && request.header("if-none-match") == etag) {
        r.status = 304;
        r.body.clear();
    }
    // HEAD builds the full response, headers included, and only marks the body to be left out.
    r.omitBody = request.method == "HEAD";
    return r;
}

HttpResponse StorageService::remove(const RequestContext &ctx, const QString &name) const
{
    const auto segments = validName(name);
    if (!segments)
        return storageError(QStringLiteral("400"), QStringLiteral("InvalidKey"), QStringLiteral("Invalid key: %1").arg(name));
    if (!mayWrite(ctx, *segments))
        return denied();
    const QString relative = segments->join(u'/');
    // Only files can be removed; a folder path gets a 404.
    if (!QFileInfo(m_objects + u'/' + relative).isFile())
        return storageError(QStringLiteral("404"), QStringLiteral("not_found"), QStringLiteral("Object not found"));
    QFile::remove(m_objects + u'/' + relative);
    // The sidecar is removed with its object, so a later upload to the same name gets a new id and
    // created_at.
    QFile::remove(m_meta + u'/' + relative + QStringLiteral(".json"));
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("message"), QStringLiteral("Successfully deleted")}});
}

} // namespace kivo::backend
