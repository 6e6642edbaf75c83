#pragma once

#include <QString>
#include <QStringList>

class QCommandLineParser;

namespace kivo::backend {

// Where the edge functions reach their outside services. Secrets come from the environment or a file,
// never from a plain command-line value (which every local user can read from the process list).
struct EdgeConfig
{
    QString squareBaseUrl = QStringLiteral("https://connect.squareup.com");
    QString squareApplicationId;
    QString squareApplicationSecret;
    QString squareVersion = QStringLiteral("2024-10-17");
    QString squareScopes = QStringLiteral("ITEMS_READ MERCHANT_PROFILE_READ PAYMENTS_WRITE DEVICE_CREDENTIAL_MANAGEMENT");
    int squareStateSeconds = 600;      // how long an authorisation round may take
    int squareRefreshMarginSeconds = 86400; // refresh the access token this long before it expires
    QStringList appOrigins;            // origins besides loopback that /connect may send the browser back to

    QString translateBaseUrl; // OpenAI-compatible, e.g. https://api.example.com/v1
    QString translateModel;
    QString translateApiKey;

    int outboundTimeoutMs = 30000;

    [[nodiscard]] bool squareConfigured() const
    {
        return !squareApplicationId.isEmpty() && !squareApplicationSecret.isEmpty() && !squareBaseUrl.isEmpty();
    }
    [[nodiscard]] bool translateConfigured() const { return !translateBaseUrl.isEmpty() && !translateModel.isEmpty(); }
};

void addEdgeOptions(QCommandLineParser &parser);
// Fills `config` from the parsed options and the environment; returns an error text, empty on success.
[[nodiscard]] QString readEdgeOptions(const QCommandLineParser &parser, EdgeConfig &config);

} // namespace kivo::backend
