#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kivo {

// The installation-wide deployment configuration: which backend, gateway and web addresses to use.
struct DeploymentConfig
{
    QString url;
    QString anonKey;
    QString name;
    QString frontUrl;
    QString merchantUrl;
    QString webSocketUrl;

    // The shipped values; the gateway address is left empty so a deployment must name one.
    [[nodiscard]] static DeploymentConfig builtinDefaults();

    // Each text field present in `overrides` replaces the default; absent fields keep it.
    [[nodiscard]] static DeploymentConfig merged(const DeploymentConfig &defaults, const QJsonObject &overrides);

    // The gateway address without any trailing "/".
    [[nodiscard]] QString gatewayUrl() const;

    // Where e-mailed links lead back to: the merchant web application's origin when one is configured,
    // else the desktop application's own link address (its scheme opens this program).
    [[nodiscard]] QString appOrigin() const;

    // The effective configuration of this process, set once at boot.
    [[nodiscard]] static const DeploymentConfig &current();
    static void setCurrent(const DeploymentConfig &config);
};

struct LoadedConfig
{
    DeploymentConfig config;
    QString path;          // the file read, empty when the defaults alone apply
    QStringList warnings;  // each already logged once
};

// Reads the first existing file of `candidates` and merges it over the built-in defaults. A malformed
// file is reported with its path and the defaults are used. Missing address or key are warned about.
[[nodiscard]] LoadedConfig loadDeploymentConfig(const QStringList &candidates);

// Where the application looks: $KIVO_CONFIG, next to the executable, then the user's config folder.
[[nodiscard]] QStringList defaultConfigCandidates();

[[nodiscard]] QString withoutTrailingSlashes(QString text);

} // namespace kivo
