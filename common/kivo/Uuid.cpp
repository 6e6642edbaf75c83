/*
 * Generates lower-case braceless random UUIDs and accepts only 36-character text that QUuid parses
 * to a non-null value.
 */
#include "kivo/Uuid.h"

#include <QUuid>

namespace kivo::uuid {

QString v4()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

bool isValid(const QString &text)
{
    if (text.size() != 36)
        return false;
    return !QUuid::fromString(text).isNull();
}

} // namespace kivo::uuid
