/*
 * Provides JSON helpers built on QJsonValue that also handle bare scalars, although QJsonDocument
 * holds only objects and arrays. compact wraps a scalar in a one-element array and strips the
 * brackets, and parse does the reverse by bracketing the input and unwrapping it. The other
 * helpers name a value's type, coerce loosely typed backend values to a number or text, and
 * overlay one object's keys on another.
 */
#include "kivo/Json.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace kivo::json {

QByteArray compact(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Object:
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    case QJsonValue::Array:
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    default: {
        // QJsonDocument only holds containers; wrap the scalar and strip the brackets.
        QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        // Drops the first and last byte: the string "a" serialises as ["a"], which is 5 bytes, and
        // mid(1, 3) leaves "a" with its quotes.
        return wrapped.mid(1, wrapped.size() - 2);
    }
    }
}

QString compactText(const QJsonValue &value)
{
    return QString::fromUtf8(compact(value));
}

std::optional<QJsonValue> parse(const QByteArray &text, QString *error)
{
    QJsonParseError parseError{};
    // Wrapping lets a bare 42 or "x" parse. The element count then rejects text such as 1,2, which
    // becomes two elements, and empty text, which becomes [].
    QByteArray wrapped;
    wrapped.reserve(text.size() + 2);
    wrapped.append('[').append(text).append(']');
    const auto document = QJsonDocument::fromJson(wrapped, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("not a single JSON value");
        return std::nullopt;
    }
    return document.array().at(0);
}

QString typeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("boolean");
    case QJsonValue::Double:
        return QStringLiteral("number");
    case QJsonValue::String:
        return QStringLiteral("string");
    case QJsonValue::Array:
        return QStringLiteral("array");
    case QJsonValue::Object:
        return QStringLiteral("object");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("undefined");
}

// Numeric text is trimmed first, so " 12.5 " gives 12.5 while "abc" gives the fallback. Booleans
// map to 1 or 0. Null, arrays and objects give the fallback.
double toNumber(const QJsonValue &value, double fallback)
{
    if (value.isDouble())
        return value.toDouble();
    if (value.isString()) {
        bool ok = false;
        const double parsed = value.toString().trimmed().toDouble(&ok);
        return ok ? parsed : fallback;
    }
    if (value.isBool())
        return value.toBool() ? 1.0 : 0.0;
    return fallback;
}

// Strings come back without quotes, and other values as compact JSON, so 3 gives "3" and true
// gives "true". Null and undefined give an empty string.
QString toText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
    case QJsonValue::Bool:
    case QJsonValue::Object:
    case QJsonValue::Array:
        return compactText(value);
    default:
        return {};
    }
}

QJsonObject merged(QJsonObject base, const QJsonObject &patch)
{
    // The merge is shallow: a nested object in patch replaces the whole one in base. base is taken
    // by value, so the caller's object is left as it was.
    for (auto it = patch.begin(); it != patch.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

} // namespace kivo::json
