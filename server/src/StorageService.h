#pragma once

#include "Config.h"
#include "Http.h"
#include "RequestContext.h"

#include <QStringList>

#include <optional>

namespace kivo::backend {

// The public picture bucket under /storage/v1, kept on disk under <data>/storage.
class StorageService
{
public:
    explicit StorageService(const ServerConfig &config);

    [[nodiscard]] HttpResponse handle(const RequestContext &ctx, const HttpRequest &request, const QString &subPath) const;

    // Object names are relative paths whose segments cannot climb out of the bucket.
    [[nodiscard]] static std::optional<QStringList> validName(const QString &name);

    static inline const QString kBucket = QStringLiteral("merchant-images");

private:
    [[nodiscard]] HttpResponse upload(const RequestContext &ctx, const HttpRequest &request, const QString &name) const;
    [[nodiscard]] HttpResponse list(const RequestContext &ctx, const HttpRequest &request) const;
    [[nodiscard]] HttpResponse download(const HttpRequest &request, const QString &name) const;
    [[nodiscard]] HttpResponse remove(const RequestContext &ctx, const QString &name) const;

    QString m_objects;
    QString m_meta;
    qint64 m_maxBytes;
};

} // namespace kivo::backend
