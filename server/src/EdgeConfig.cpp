/*
 * Adds the edge-function command-line options and fills an EdgeConfig from them. Plain values are
 * taken from the option first, then the environment variable, then a default. Secrets are taken
 * from the environment variable first, then from a file named by a *-file option, and never from
 * an option value itself. addEdgeOptions has to run on the parser before it processes the
 * arguments, and readEdgeOptions after that. An unreadable secret file ends the reading, and its
 * error text is returned.
 */
#include "EdgeConfig.h"

#include <QCommandLineParser>
#include <QFile>

namespace kivo::backend {
namespace {

// An empty environment variable counts as unset. For example, KIVO_TRANSLATE_MODEL set to "" with
// no option returns the fallback.
QString option(const QCommandLineParser &parser, const QString &name, const char *env, const QString &fallback)
{
    if (parser.isSet(name))
        return parser.value(name);
    const QString fromEnv = qEnvironmentVariable(env);
    return fromEnv.isEmpty() ? fallback : fromEnv;
}

// A secret: from its environment variable, else from the file an option names.
QString secret(const QCommandLineParser &parser, const QString &fileOption, const char *env, QString &error)
{
    // Trimmed so that a trailing newline from a file or an export does not become part of the
    // secret.
    const QString fromEnv = qEnvironmentVariable(env);
    if (!fromEnv.isEmpty())
        return fromEnv.trimmed();
    // With no environment variable and no file option, the secret is simply empty and no error is
    // set. squareConfigured and translateConfigured then treat the service as off.
    if (!parser.isSet(fileOption))
        return {};
    QFile f(parser.value(fileOption));
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read --%1").arg(fileOption);
        return {};
    }
    return QString::fromUtf8(f.readAll()).trimmed();
}

} // namespace

void addEdgeOptions(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("square-base-url"), QStringLiteral("Square API address (or KIVO_SQUARE_BASE_URL)."), QStringLiteral("url")});
    parser.addOption({QStringLiteral("square-application-id"), QStringLiteral("Square application id (or KIVO_SQUARE_APPLICATION_ID)."), QStringLiteral("id")});
    parser.addOption({QStringLiteral("square-application-secret-file"),
                      QStringLiteral("File holding the Square application secret (or KIVO_SQUARE_APPLICATION_SECRET)."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("app-origin"),
                      QStringLiteral("An application origin, besides loopback ones, that Square may return to (repeatable, or KIVO_APP_ORIGINS, comma-separated)."),
                      QStringLiteral("origin")});
    parser.addOption({QStringLiteral("translate-base-url"),
                      QStringLiteral("OpenAI-compatible API address for ai-translate (or KIVO_TRANSLATE_BASE_URL)."), QStringLiteral("url")});
    parser.addOption({QStringLiteral("translate-model"), QStringLiteral("Model for ai-translate (or KIVO_TRANSLATE_MODEL)."), QStringLiteral("name")});
    parser.addOption({QStringLiteral("translate-api-key-file"),
                      QStringLiteral("File holding the ai-translate API key (or KIVO_TRANSLATE_API_KEY)."), QStringLiteral("file")});
}

QString readEdgeOptions(const QCommandLineParser &parser, EdgeConfig &config)
{
    QString error;
    config.squareBaseUrl = option(parser, QStringLiteral("square-base-url"), "KIVO_SQUARE_BASE_URL", config.squareBaseUrl);
    while (config.squareBaseUrl.endsWith(u'/'))
        config.squareBaseUrl.chop(1);
    config.squareApplicationId = option(parser, QStringLiteral("square-application-id"), "KIVO_SQUARE_APPLICATION_ID", {});
    // An unreadable Square secret file stops here, before the translation settings are read.
    config.squareApplicationSecret = secret(parser, QStringLiteral("square-application-secret-file"), "KIVO_SQUARE_APPLICATION_SECRET", error);
    if (!error.isEmpty())
        return error;
    // Command-line origins come first, then the comma-separated environment list. Each piece is
    // trimmed and empty pieces are skipped. Duplicates are kept.
    config.appOrigins = parser.values(QStringLiteral("app-origin"));
    for (const QString &o : qEnvironmentVariable("KIVO_APP_ORIGINS").split(u',', Qt::SkipEmptyParts))
        config.appOrigins.append(o.trimmed());
    config.translateBaseUrl = option(parser, QStringLiteral("translate-base-url"), "KIVO_TRANSLATE_BASE_URL", {});
    while (config.translateBaseUrl.endsWith(u'/'))
        config.translateBaseUrl.chop(1);
    config.translateModel = option(parser, QStringLiteral("translate-model"), "KIVO_TRANSLATE_MODEL", {});
    // The last possible error; it is returned as is, and it stays empty on success.
    config.translateApiKey = secret(parser, QStringLiteral("translate-api-key-file"), "KIVO_TRANSLATE_API_KEY", error);
    return error;
}

} // namespace kivo::backend
