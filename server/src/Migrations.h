#pragma once

#include "Pg.h"

#include <QString>

namespace kivo::backend {

// Applies the embedded server/sql/*.sql files not yet recorded in public.kivo_schema_migrations,
// in file-name order, one transaction per file. Returns an error text, empty on success.
[[nodiscard]] QString applyMigrations(PgConnection &conn, int *appliedCount = nullptr);

} // namespace kivo::backend
