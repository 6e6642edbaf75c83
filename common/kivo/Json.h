#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace kivo::json {

[[nodiscard]] QByteArray compact(const QJsonValue &value);
[[nodiscard]] QString compactText(const QJsonValue &value);

// Parses any JSON text, a bare scalar included; nullopt when it is not JSON.
[[nodiscard]] std::optional<QJsonValue> parse(const QByteArray &text, QString *error = nullptr);

[[nodiscard]] QString typeName(const QJsonValue &value);

// Texts that backends send as numbers or numeric text alike.
[[nodiscard]] double toNumber(const QJsonValue &value, double fallback = 0.0);
[[nodiscard]] QString toText(const QJsonValue &value);

// Keys of `patch` replace those of `base`.
[[nodiscard]] QJsonObject merged(QJsonObject base, const QJsonObject &patch);

} // namespace kivo::json
