#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <variant>

class QNetworkAccessManager;

namespace kivo::diner {

// Where the backend is and the publishable key a diner front end carries.
struct Endpoint
{
    QString url;
    QString key;
};

// Fills `endpoint` from, in order of precedence: what is already set (flags), KIVO_URL / KIVO_ANON_KEY in
// the environment, then .kivo/backend.env in the current folder or the nearest parent holding one.
// The other entries of that file (KIVO_WS_URL, KIVO_DEMO_EMAIL, ...) come back in `extra`.
void resolveEndpoint(Endpoint &endpoint, QHash<QString, QString> *extra = nullptr);

struct Reply
{
    int status = 0;
    QJsonValue body;
    QString error; // transport failure, or the backend's message for an HTTP error

    [[nodiscard]] bool ok() const { return error.isEmpty() && status >= 200 && status < 300; }
};

// The public diner functions, called as a diner front end calls them (anon key, no user).
class DinerClient
{
public:
    explicit DinerClient(Endpoint endpoint);
    ~DinerClient();
    DinerClient(const DinerClient &) = delete;
    DinerClient &operator=(const DinerClient &) = delete;

    [[nodiscard]] Reply menu(const QString &tableToken);
    [[nodiscard]] Reply submitOrder(const QString &tableToken, const QJsonArray &items, const QString &notes);
    [[nodiscard]] Reply callService(const QString &tableToken, const QString &typeCode);

    // Any request to the backend with the key; `bearer` replaces the key as bearer when given.
    [[nodiscard]] Reply request(const QByteArray &method, const QString &path, const QJsonValue &body,
                                const QString &bearer = {});

private:
    Endpoint m_endpoint;
    QNetworkAccessManager *m_network;
};

// One --item with its --option names.
struct ItemChoice
{
    QString name;
    int quantity = 1;
    QStringList options;
};

// Parses NAME or NAME:QTY (QTY 1..999).
[[nodiscard]] std::variant<ItemChoice, QString> parseItemChoice(const QString &text);

// Turns names into the order lines diner_submit_order takes, from a diner_get_menu answer: items and options
// matched by name without regard to case; a required group left without a choice takes its default options.
[[nodiscard]] std::variant<QJsonArray, QString> buildOrderItems(const QJsonObject &menu, const QList<ItemChoice> &choices);

} // namespace kivo::diner
