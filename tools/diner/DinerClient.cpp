/*
 * Resolves the backend address and key, sends blocking JSON requests to the backend's RPC routes,
 * and turns typed item names into order lines. resolveEndpoint reads the environment and a
 * backend.env file found by walking up from the current folder. DinerClient::request is the single
 * path every call takes: it waits in a local event loop until the reply finishes and folds status,
 * parsed body and error text into one Reply. parseItemChoice and buildOrderItems do no network
 * work; they match names against a menu object the caller has already fetched.
 */
#include "DinerClient.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>

namespace kivo::diner {
namespace {

// Walks from the current folder towards the root and reads only the first .kivo/backend.env that
// opens, returning an empty hash if none does. Each line is split at its first '=', so "A=b=c"
// gives key A with value "b=c"; a later duplicate key overwrites the earlier one.
QHash<QString, QString> readEnvFile()
{
    QHash<QString, QString> values;
    QDir dir = QDir::current();
    while (true) {
        QFile f(dir.filePath(QStringLiteral(".kivo/backend.env")));
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray &raw : f.readAll().split('\n')) {
                const QString line = QString::fromUtf8(raw).trimmed();
                const qsizetype eq = line.indexOf(u'=');
                // Skips comments, lines without '=', and lines starting with '=' (eq is 0), which
                // would have an empty key.
                if (line.startsWith(u'#') || eq <= 0)
                    continue;
                values.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
            }
            return values;
        }
        // cdUp fails at the filesystem root, which ends the search.
        if (!dir.cdUp())
            return values;
    }
}

// Collapses inner whitespace and folds case, so "  Iced   Tea" and "iced tea" compare equal in the
// name lookups below.
QString folded(const QString &s) { return s.simplified().toCaseFolded(); }

} // namespace

void resolveEndpoint(Endpoint &endpoint, QHash<QString, QString> *extra)
{
    const QHash<QString, QString> file = readEnvFile();
    // An environment variable wins only when it is non-empty; an empty one falls back to the file,
    // and a name found in neither gives an empty string.
    auto pick = [&file](const char *name) {
        const QString env = qEnvironmentVariable(name);
        return env.isEmpty() ? file.value(QString::fromLatin1(name)) : env;
    };
    if (endpoint.url.isEmpty())
        endpoint.url = pick("KIVO_URL");
    if (endpoint.key.isEmpty())
        endpoint.key = pick("KIVO_ANON_KEY");
    // request appends paths that begin with '/', so a trailing slash here would produce "//" in
    // every URL.
    while (endpoint.url.endsWith(u'/'))
        endpoint.url.chop(1);
    if (extra) {
        // Each of these keys is inserted even when both sources lack it, with an empty value, so
        // callers test values for emptiness rather than keys for presence.
        for (const char *name : {"KIVO_WS_URL", "KIVO_DEMO_EMAIL", "KIVO_DEMO_PASSWORD"})
            extra->insert(QString::fromLatin1(name), pick(name));
    }
}

DinerClient::DinerClient(Endpoint endpoint)
    : m_endpoint(std::move(endpoint))
    , m_network(new QNetworkAccessManager)
{
}

// The manager has no parent and is owned by this object; copying is deleted so it is freed exactly
// once.
DinerClient::~DinerClient()
{
    delete m_network;
}

// Blocks until the reply finishes, using a nested event loop. A body that is neither an object nor
// an array sends an empty payload. The key is always sent as apikey, and is also the bearer unless
// `bearer` is given.
Reply DinerClient::request(const QByteArray &method, const QString &path, const QJsonValue &body, const QString &bearer)
{
    QNetworkRequest request{QUrl(m_endpoint.url + path)};
    // If no data moves for 30 seconds the transfer is aborted, leaving status 0, so the error text
    // comes from Qt below.
    request.setTransferTimeout(30000);
    request.setRawHeader("apikey", m_endpoint.key.toUtf8());
    request.setRawHeader("Authorization", "Bearer " + (bearer.isEmpty() ? m_endpoint.key : bearer).toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QByteArray payload;
    if (body.isObject())
        payload = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    else if (body.isArray())
        payload = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    QNetworkReply *reply = m_network->sendCustomRequest(request, method, payload);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Guards against waiting forever on a reply that finished before the connection was made.
    if (!reply->isFinished())
        loop.exec();
    Reply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray data = reply->readAll();
    // The body is wrapped in brackets so scalars and empty answers parse: an empty body gives "[]"
    // and a null body, and "5" gives [5] and the value 5. Text that is not JSON also yields a null
    // body.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + data + "]");
    out.body = doc.array().isEmpty() ? QJsonValue() : doc.array().first();
    // Status 0 means no HTTP answer arrived, so Qt's error text is used. From 300 up, the body's
    // message field is preferred, else the raw body, for example "HTTP 404: not found".
    if (out.status == 0) {
        out.error = reply->errorString();
    } else if (out.status >= 300) {
        const QString message = out.body.toObject().value(QStringLiteral("message")).toString();
        out.error = QStringLiteral("HTTP %1: %2").arg(out.status).arg(message.isEmpty() ? QString::fromUtf8(data) : message);
    }
    reply->deleteLater();
    return out;
}

Reply DinerClient::menu(const QString &tableToken)
{
    return request("POST", QStringLiteral("/rest/v1/rpc/diner_get_menu"), QJsonObject{{QStringLiteral("p_token"), tableToken}});
}

Reply DinerClient::submitOrder(const QString &tableToken, const QJsonArray &items, const QString &notes)
{
    // p_notes is left out entirely when notes is empty, rather than sent as an empty string.
    QJsonObject args{{QStringLiteral("p_token"), tableToken}, {QStringLiteral("p_items"), items}};
    if (!notes.isEmpty())
        args.insert(QStringLiteral("p_notes"), notes);
    return request("POST", QStringLiteral("/rest/v1/rpc/diner_submit_order"), args);
}

Reply DinerClient::callService(const QString &tableToken, const QString &typeCode)
{
    return request("POST", QStringLiteral("/rest/v1/rpc/diner_call_service"),
                   QJsonObject{{QStringLiteral("p_token"), tableToken}, {QStringLiteral("p_request_type"), typeCode}});
}

std::variant<ItemChoice, QString> parseItemChoice(const QString &text)
{
    ItemChoice choice;
    choice.name = text.trimmed();
    // The quantity must follow the last colon, and the name must end in a non-space character.
    // "Tea : 3" gives name "Tea" and quantity 3; "A:2:3" gives "A:2" and 3. "Tea:" and "Tea:x" do
    // not match, so the whole text is the name with quantity 1.
    static const QRegularExpression withQuantity(QStringLiteral("^(.*\\S)\\s*:\\s*(\\d+)$"));
    const auto m = withQuantity.match(choice.name);
    if (m.hasMatch()) {
        choice.name = m.captured(1);
        choice.quantity = m.captured(2).toInt();
        // Only digits match, so no negative values arrive here. "Tea:0" and "Tea:1000" are
        // refused, and so is a digit string too long for int, which converts to 0.
        if (choice.quantity < 1 || choice.quantity > 999)
            return QStringLiteral("quantity must be between 1 and 999: %1").arg(text);
    }
    if (choice.name.isEmpty())
        return QStringLiteral("empty item name");
    return choice;
}

// For each choice, finds the item by folded default_name; when names repeat, the last match wins.
// In each modifier group it collects the ids of requested options. When nothing was picked and the
// group is required, it takes the options marked is_default instead. The first unknown item or
// unmatched option name ends the build with an error, so no partial array is returned.
std::variant<QJsonArray, QString> buildOrderItems(const QJsonObject &menu, const QList<ItemChoice> &choices)
{
    const QJsonArray items = menu.value(QStringLiteral("items")).toArray();
    QJsonArray lines;
    for (const auto &choice : choices) {
        QJsonObject item;
        for (const auto &v : items)
            if (folded(v.toObject().value(QStringLiteral("default_name")).toString()) == folded(choice.name))
                item = v.toObject();
        if (item.isEmpty()) {
            QStringList names;
            for (const auto &v : items)
                names.append(v.toObject().value(QStringLiteral("default_name")).toString());
            return QStringLiteral("no item named \"%1\" on the menu (items: %2)").arg(choice.name, names.join(QStringLiteral(", ")));
        }
        QSet<QString> wanted;
        for (const auto &o : choice.options)
            wanted.insert(folded(o));
        QSet<QString> matched;
        QJsonArray modifiers;
        for (const auto &g : item.value(QStringLiteral("modifier_groups")).toArray()) {
            const QJsonObject group = g.toObject();
            QJsonArray chosen;
            QJsonArray defaults;
            for (const auto &o : group.value(QStringLiteral("options")).toArray()) {
                const QJsonObject option = o.toObject();
                const QString name = folded(option.value(QStringLiteral("name")).toString());
                if (wanted.contains(name)) {
                    chosen.append(option.value(QStringLiteral("id")));
                    // An option name present in several groups is chosen in each of them.
                    matched.insert(name);
                }
                if (option.value(QStringLiteral("is_default")).toBool())
                    defaults.append(option.value(QStringLiteral("id")));
            }
            const bool required = group.value(QStringLiteral("is_required")).toBool()
                || group.value(QStringLiteral("min_selections")).toInt() > 0;
            // A required group with no defaults still ends up empty, and contributes no modifiers
            // entry.
            if (chosen.isEmpty() && required)
                chosen = defaults;
            if (!chosen.isEmpty())
                modifiers.append(QJsonObject{{QStringLiteral("option_ids"), chosen}});
        }
        for (const auto &o : choice.options)
            if (!matched.contains(folded(o)))
                return QStringLiteral("\"%1\" has no option named \"%2\"").arg(choice.name, o);
        QJsonObject line{{QStringLiteral("item_id"), item.value(QStringLiteral("id"))},
                         {QStringLiteral("quantity"), choice.quantity}};
        if (!modifiers.isEmpty())
            line.insert(QStringLiteral("modifiers"), modifiers);
        lines.append(line);
    }
    return lines;
}

} // namespace kivo::diner
