/*
 * Resolves which backend and web addresses this process uses. It starts from built-in defaults,
 * optionally overlaid by the first configuration file found among the candidates.
 * loadDeploymentConfig reads and merges that file, recording the path and any warnings. setCurrent
 * replaces the process-wide value, and current returns the built-in defaults until it is called.
 */
#include "config/DeploymentConfig.h"

#include "auth/AppLinks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QUrl>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcConfig, "kivo.config")

const QString kFileName = QStringLiteral("kivo-config.json");

void takeText(const QJsonObject &from, const QString &key, QString &into)
{
    const auto it = from.constFind(key);
    // Only string values replace the default: a number or null under a known key is ignored, but
    // an empty string does replace it.
    if (it != from.constEnd() && it->isString())
        into = it->toString();
}
} // namespace

DeploymentConfig DeploymentConfig::builtinDefaults()
{
    DeploymentConfig config;
    config.url = QStringLiteral("http://127.0.0.1:54321");
    config.name = QStringLiteral("Local");
    config.frontUrl = QStringLiteral("http://127.0.0.1:5173/");
    // No merchant web application: mailed links come back to this program through its link scheme.
    config.merchantUrl.clear();
    return config;
}

DeploymentConfig DeploymentConfig::merged(const DeploymentConfig &defaults, const QJsonObject &overrides)
{
    DeploymentConfig config = defaults;
    takeText(overrides, QStringLiteral("url"), config.url);
    takeText(overrides, QStringLiteral("anonKey"), config.anonKey);
    takeText(overrides, QStringLiteral("name"), config.name);
    takeText(overrides, QStringLiteral("frontUrl"), config.frontUrl);
    takeText(overrides, QStringLiteral("merchantUrl"), config.merchantUrl);
    takeText(overrides, QStringLiteral("webSocketUrl"), config.webSocketUrl);
    return config;
}

QString DeploymentConfig::gatewayUrl() const
{
    return withoutTrailingSlashes(webSocketUrl);
}

QString DeploymentConfig::appOrigin() const
{
    const QUrl address(merchantUrl.trimmed());
    // Anything without both a scheme and a host falls back to the application's link origin.
    if (!address.isValid() || address.scheme().isEmpty() || address.host().isEmpty())
        return applinks::kOrigin;
    // Path, query, fragment and user info are dropped; scheme, host and port remain.
    return address.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded);
}

namespace {
DeploymentConfig &currentConfig()
{
    // Built on first use, so current is valid before any load.
    static DeploymentConfig config = DeploymentConfig::builtinDefaults();
    return config;
}
} // namespace

const DeploymentConfig &DeploymentConfig::current()
{
    return currentConfig();
}

void DeploymentConfig::setCurrent(const DeploymentConfig &config)
{
    currentConfig() = config;
}

QString withoutTrailingSlashes(QString text)
{
    // Every trailing slash goes, so "abc//" becomes "abc".
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

LoadedConfig loadDeploymentConfig(const QStringList &candidates)
{
    LoadedConfig loaded;
    loaded.config = DeploymentConfig::builtinDefaults();
    for (const QString &candidate : candidates) {
        // Blank entries and paths that are not regular files are skipped; the first real file ends
        // the search.
        if (candidate.isEmpty() || !QFileInfo(candidate).isFile())
            continue;
        // The path is recorded even when the file turns out unreadable, so the warning and the
        // caller can name it.
        loaded.path = candidate;
        QFile file(candidate);
        QJsonParseError parseError{};
        QJsonDocument document;
        if (file.open(QIODevice::ReadOnly))
            document = QJsonDocument::fromJson(file.readAll(), &parseError);
        if (!file.isOpen() || parseError.error != QJsonParseError::NoError || !document.isObject()) {
            // The reason prefers the open error, then the parse error, then a document that is not
            // an object.
            const QString reason = !file.isOpen() ? file.errorString()
                                   : parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                                   : QStringLiteral("not a JSON object");
            const QString warning = QStringLiteral("Deployment configuration %1 is unreadable (%2); using the built-in defaults")
                                        .arg(QDir::toNativeSeparators(candidate), reason);
            qCWarning(lcConfig).noquote() << warning;
            loaded.warnings.append(warning);
        } else {
            loaded.config = DeploymentConfig::merged(loaded.config, document.object());
        }
        // A malformed first file does not fall through to later candidates; the defaults stand.
        break;
    }
    if (loaded.config.url.isEmpty()) {
        const QString warning = QStringLiteral("Missing Supabase URL (check index.html __TAVISK_CONFIG__ or .env.local)");
        qCWarning(lcConfig).noquote() << warning;
        loaded.warnings.append(warning);
    }
    // The built-in defaults carry no key, so this warning appears unless a file supplies one.
    if (loaded.config.anonKey.isEmpty()) {
        const QString warning = QStringLiteral("Missing Supabase anon key (check index.html __TAVISK_CONFIG__ or .env.local)");
        qCWarning(lcConfig).noquote() << warning;
        loaded.warnings.append(warning);
    }
    return loaded;
}

QStringList defaultConfigCandidates()
{
    QStringList candidates;
    const QString fromEnvironment = qEnvironmentVariable("KIVO_CONFIG");
    if (!fromEnvironment.isEmpty())
        candidates.append(fromEnvironment);
    // The two candidates beside the executable are added only when an application object exists;
    // otherwise only the environment and the config folder are tried.
    if (QCoreApplication::instance()) {
        const QDir binaries(QCoreApplication::applicationDirPath());
        candidates.append(binaries.filePath(kFileName));
        // Where `cmake --install` puts the default copy: <prefix>/etc/kivo-merchant/ beside <prefix>/bin/.
        candidates.append(binaries.filePath(QStringLiteral("../etc/kivo-merchant/") + kFileName));
    }
    const QString configFolder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // An empty writable location adds no candidate.
    if (!configFolder.isEmpty())
        candidates.append(QDir(configFolder).filePath(kFileName));
    return candidates;
}

} // namespace kivo
