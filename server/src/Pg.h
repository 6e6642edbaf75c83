#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <libpq-fe.h>

#include <memory>
#include <optional>

namespace kivo::backend {

// A failed statement as PostgreSQL reported it; the fields feed the REST error body.
struct PgError
{
    QString sqlState;
    QString message;
    QString detail;
    QString hint;
    [[nodiscard]] bool isSet() const { return !message.isEmpty(); }
};

// A parameter is text or SQL NULL; PostgreSQL infers or casts the type.
using PgParam = std::optional<QByteArray>;
using PgParams = QList<PgParam>;

class PgResult
{
public:
    PgResult() = default;
    explicit PgResult(PGresult *result);

    [[nodiscard]] int rows() const;
    [[nodiscard]] int columns() const;
    [[nodiscard]] bool isNull(int row, int column) const;
    [[nodiscard]] QByteArray bytes(int row, int column) const;
    [[nodiscard]] QString text(int row, int column) const;
    [[nodiscard]] qint64 affected() const;

private:
    std::shared_ptr<PGresult> m_result;
};

// One connection, used by one thread at a time.
class PgConnection
{
public:
    explicit PgConnection(const QString &url);
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    [[nodiscard]] bool isOk() const;
    [[nodiscard]] QString errorText() const;

    // Runs one statement; on failure fills `error` and returns an empty result.
    PgResult exec(const QByteArray &sql, const PgParams &params, PgError &error);
    // Runs a statement that must not fail (BEGIN, COMMIT); returns false and fills `error` when it does.
    bool command(const QByteArray &sql, PgError &error);
    // Runs a script of several statements (migrations).
    bool script(const QByteArray &sql, PgError &error);

    [[nodiscard]] PGconn *raw() const { return m_conn; }

    // Re-establishes a connection the server dropped (a restart, an administrator's kill).
    bool reconnect();

private:
    void configureSession();

    PGconn *m_conn = nullptr;
};

// Quotes an identifier that has already been checked against the catalogue.
[[nodiscard]] QByteArray quoteIdent(const QString &name);

} // namespace kivo::backend
