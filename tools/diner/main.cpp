// kivo-diner: places orders and service calls through the public diner functions, as a phone at a table
// does, and watches the order gateway as a merchant.

#include "DinerClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>

using namespace kivo::diner;

namespace {

QTextStream &out()
{
    static QTextStream s(stdout);
    return s;
}

QTextStream &err()
{
    static QTextStream s(stderr);
    return s;
}

const char *kUsage = "usage: kivo-diner COMMAND [options]\n"
                     "  menu   --token T [--json]\n"
                     "  order  --token T --item NAME[:QTY] [--option NAME ...] [--item ...] [--notes TEXT] [--json]\n"
                     "  call   --token T --type CODE            (WAITER, WATER, BILL, CLEAN, ASSISTANCE or a code)\n"
                     "  rush   --tokens T1,T2,... --orders N --interval-ms M [--item NAME]\n"
                     "  tables [--email E --password P]         (the store's tables and their QR tokens)\n"
                     "  watch  [--email E --password P] [--count N] [--ws URL]\n"
                     "common: --url URL --key KEY (default: KIVO_URL / KIVO_ANON_KEY, else .kivo/backend.env)\n";

// Flags in the order given: --option belongs to the --item before it.
struct Args
{
    // Kept as an ordered list rather than a map, so repeated --item and --option flags keep their
    // order and pairing.
    QList<QPair<QString, QString>> flags;
    QString error;

    // Returns the first value given for a flag and ignores later repeats. An absent flag gives an
    // empty string, which the commands treat as missing.
    [[nodiscard]] QString value(const QString &name) const
    {
        for (const auto &[k, v] : flags)
            if (k == name)
                return v;
        return {};
    }
    [[nodiscard]] bool has(const QString &name) const
    {
        return std::any_of(flags.begin(), flags.end(), [&](const auto &f) { return f.first == name; });
    }
};

// Every argument must start with "--". Names listed in switches take no value and are stored as
// "1". Any other name consumes the next argument even if that argument starts with "--", so
// "--notes --json" makes "--json" the notes text.
Args parseArgs(const QStringList &args, const QStringList &switches)
{
    Args parsed;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (!a.startsWith(QStringLiteral("--"))) {
            parsed.error = QStringLiteral("unexpected argument: %1").arg(a);
            return parsed;
        }
        const QString name = a.mid(2);
        if (switches.contains(name)) {
            parsed.flags.append({name, QStringLiteral("1")});
            continue;
        }
        // A value flag given last, with nothing after it, is an error rather than an empty value.
        if (i + 1 >= args.size()) {
            parsed.error = QStringLiteral("%1 needs a value").arg(a);
            return parsed;
        }
        parsed.flags.append({name, args.at(++i)});
    }
    return parsed;
}

// Returns 1 so a command can `return fail(...)` directly as its exit code.
int fail(const QString &message)
{
    err() << "kivo-diner: " << message << Qt::endl;
    return 1;
}

// Objects and arrays print as indented JSON; other values print through their QVariant string
// form.
QString json(const QJsonValue &v)
{
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Indented));
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Indented));
    return v.toVariant().toString();
}

// A diner function answers `success` false with `error` or `message` for a refusal.
QString refusal(const Reply &reply)
{
    // Transport and HTTP errors take precedence. After that, a 2xx answer still counts as a
    // refusal unless its body is an object with success true. A refusal carrying neither error nor
    // message reads "refused".
    if (!reply.ok())
        return reply.error;
    const QJsonObject o = reply.body.toObject();
    if (o.value(QStringLiteral("success")).toBool())
        return {};
    const QString message = o.value(QStringLiteral("error")).toString();
    return message.isEmpty() ? o.value(QStringLiteral("message")).toString(QStringLiteral("refused")) : message;
}

// Lists items under each category whose id equals the item's category_id, so an item whose
// category is absent from categories is not printed. Prices show two decimals, and unavailable
// items are marked. An option's price adjustment appears as " +x.xx" only when nonzero, and
// default options are marked " *".
int menuCommand(DinerClient &client, const Args &args)
{
    const QString token = args.value(QStringLiteral("token"));
    if (token.isEmpty())
        return fail(QStringLiteral("menu needs --token"));
    const Reply reply = client.menu(token);
    if (const QString why = refusal(reply); !why.isEmpty())
        return fail(why);
    const QJsonObject menu = reply.body.toObject();
    if (args.has(QStringLiteral("json"))) {
        out() << json(menu);
        return 0;
    }
    const QJsonObject merchant = menu.value(QStringLiteral("merchant")).toObject();
    out() << merchant.value(QStringLiteral("name")).toString() << ", table "
          << menu.value(QStringLiteral("table")).toObject().value(QStringLiteral("table_number")).toString() << " ("
          << merchant.value(QStringLiteral("currency_code")).toString() << ")\n";
    const QJsonArray items = menu.value(QStringLiteral("items")).toArray();
    for (const auto &c : menu.value(QStringLiteral("categories")).toArray()) {
        const QJsonObject category = c.toObject();
        out() << "\n" << category.value(QStringLiteral("default_name")).toString() << "\n";
        for (const auto &i : items) {
            const QJsonObject item = i.toObject();
            // Compares the JSON values directly, so the ids must have the same type as well as the
            // same value to match.
            if (item.value(QStringLiteral("category_id")) != category.value(QStringLiteral("id")))
                continue;
            out() << "  " << item.value(QStringLiteral("default_name")).toString() << "  "
                  << QString::number(item.value(QStringLiteral("base_price")).toDouble(), 'f', 2)
                  << (item.value(QStringLiteral("is_available")).toBool() ? "" : "  (unavailable)") << "\n";
            for (const auto &g : item.value(QStringLiteral("modifier_groups")).toArray()) {
                const QJsonObject group = g.toObject();
                QStringList options;
                for (const auto &o : group.value(QStringLiteral("options")).toArray()) {
                    const QJsonObject option = o.toObject();
                    const double adj = option.value(QStringLiteral("price_adjustment")).toDouble();
                    options.append(option.value(QStringLiteral("name")).toString()
                                   + (adj != 0 ? QStringLiteral(" +%1").arg(adj, 0, 'f', 2) : QString())
                                   + (option.value(QStringLiteral("is_default")).toBool() ? QStringLiteral(" *") : QString()));
                }
                out() << "      " << group.value(QStringLiteral("name")).toString()
                      << (group.value(QStringLiteral("is_required")).toBool() ? " (required)" : "") << ": "
                      << options.join(QStringLiteral(", ")) << "\n";
            }
        }
    }
    return 0;
}

// Walks the flags in their given order and attaches each --option to the most recent --item. A bad
// item text, or an --option before any --item, stops with an error. All other flags are ignored
// here.
std::variant<QList<ItemChoice>, QString> itemChoices(const Args &args)
{
    QList<ItemChoice> choices;
    for (const auto &[k, v] : args.flags) {
        if (k == QStringLiteral("item")) {
            auto parsed = parseItemChoice(v);
            if (auto *why = std::get_if<QString>(&parsed))
                return *why;
            choices.append(std::get<ItemChoice>(parsed));
        } else if (k == QStringLiteral("option")) {
            if (choices.isEmpty())
                return QStringLiteral("--option must follow the --item it belongs to");
            choices.last().options.append(v);
        }
    }
    return choices;
}

// The menu is fetched first because order lines need the item and option ids that only the menu
// answer holds. Nothing is submitted if any name fails to resolve.
int orderCommand(DinerClient &client, const Args &args)
{
    const QString token = args.value(QStringLiteral("token"));
    auto choices = itemChoices(args);
    if (auto *why = std::get_if<QString>(&choices))
        return fail(*why);
    // Item parse errors are reported before a missing token, because the choices are parsed first.
    if (token.isEmpty() || std::get<QList<ItemChoice>>(choices).isEmpty())
        return fail(QStringLiteral("order needs --token and at least one --item"));
    const Reply menu = client.menu(token);
    if (const QString why = refusal(menu); !why.isEmpty())
        return fail(why);
    auto lines = buildOrderItems(menu.body.toObject(), std::get<QList<ItemChoice>>(choices));
    if (auto *why = std::get_if<QString>(&lines))
        return fail(*why);
    const Reply reply = client.submitOrder(token, std::get<QJsonArray>(lines), args.value(QStringLiteral("notes")));
    if (const QString why = refusal(reply); !why.isEmpty())
        return fail(why);
    const QJsonObject r = reply.body.toObject();
    if (args.has(QStringLiteral("json"))) {
        // --json prints the whole answer on one line instead of the summary.
        out() << QJsonDocument(r).toJson(QJsonDocument::Compact) << Qt::endl;
        return 0;
    }
    out() << "order " << r.value(QStringLiteral("id")).toString() << " #" << r.value(QStringLiteral("order_number")).toString()
          << " round " << r.value(QStringLiteral("round")).toInt() << " " << r.value(QStringLiteral("status")).toString()
          << " total " << QString::number(r.value(QStringLiteral("total_amount")).toDouble(), 'f', 2) << Qt::endl;
    return 0;
}

int callCommand(DinerClient &client, const Args &args)
{
    const QString token = args.value(QStringLiteral("token"));
    const QString type = args.value(QStringLiteral("type"));
    if (token.isEmpty() || type.isEmpty())
        return fail(QStringLiteral("call needs --token and --type"));
    const Reply reply = client.callService(token, type);
    if (const QString why = refusal(reply); !why.isEmpty())
        return fail(why);
    const QJsonObject r = reply.body.toObject();
    out() << "service request " << r.value(QStringLiteral("id")).toString() << " "
          << r.value(QStringLiteral("request_type_code")).toString()
          << (r.value(QStringLiteral("duplicate")).toBool() ? " (already pending)" : "") << Qt::endl;
    return 0;
}

int rushCommand(DinerClient &client, const Args &args)
{
    // Empty pieces are dropped, so "a,,b" and "a,b," both give two tokens.
    const QStringList tokens = args.value(QStringLiteral("tokens")).split(u',', Qt::SkipEmptyParts);
    bool okOrders = false;
    bool okInterval = false;
    const int orders = args.value(QStringLiteral("orders")).toInt(&okOrders);
    // --interval-ms is optional. When given, it must parse as a non-negative integer; when absent,
    // the interval is 0 and no pause is made.
    const int interval = args.has(QStringLiteral("interval-ms")) ? args.value(QStringLiteral("interval-ms")).toInt(&okInterval) : 0;
    if (tokens.isEmpty() || !okOrders || orders < 1 || (args.has(QStringLiteral("interval-ms")) && (!okInterval || interval < 0)))
        return fail(QStringLiteral("rush needs --tokens T1,T2,... --orders N (>= 1) [--interval-ms M]"));

    // Per table: the order lines it can take without any choice.
    QList<QList<QJsonArray>> candidates;
    for (const auto &token : tokens) {
        const Reply menu = client.menu(token);
        if (const QString why = refusal(menu); !why.isEmpty())
            return fail(QStringLiteral("table %1: %2").arg(token, why));
        QList<QJsonArray> lines;
        // Every menu is fetched and checked before any order is sent, so a bad token fails the run
        // without placing anything.
        for (const auto &i : menu.body.toObject().value(QStringLiteral("items")).toArray()) {
            const QJsonObject item = i.toObject();
            const QString name = item.value(QStringLiteral("default_name")).toString();
            if (!item.value(QStringLiteral("is_available")).toBool())
                continue;
            // With --item, only the item whose name matches case-insensitively is kept on each
            // table.
            if (args.has(QStringLiteral("item")) && name.compare(args.value(QStringLiteral("item")), Qt::CaseInsensitive) != 0)
                continue;
            // No options are asked for, so the line gets only the defaults of required groups. If
            // two items share a name, the line uses the last one on the menu.
            auto built = buildOrderItems(menu.body.toObject(), {ItemChoice{name, 1, {}}});
            if (auto *l = std::get_if<QJsonArray>(&built))
                lines.append(*l);
        }
        if (lines.isEmpty())
            return fail(QStringLiteral("table %1: no item can be ordered without choices").arg(token));
        candidates.append(lines);
    }

    QList<qint64> times;
    int failed = 0;
    QElapsedTimer total;
    total.start();
    for (int n = 0; n < orders; ++n) {
        const qsizetype t = n % tokens.size();
        const auto &lines = candidates.at(t);
        QElapsedTimer one;
        one.start();
        const Reply reply = client.submitOrder(tokens.at(t), lines.at((n / tokens.size()) % lines.size()), {});
        // Only the submit call is timed; times of failed calls are counted as failures and kept
        // out of the percentiles.
        const qint64 ms = one.elapsed();
        if (const QString why = refusal(reply); !why.isEmpty()) {
            ++failed;
            err() << "order " << n + 1 << " failed: " << why << Qt::endl;
        } else {
            times.append(ms);
        }
        // Sleeps only for the rest of the interval, and not after the last order. With interval
        // 200 and a 50 ms call it sleeps 150 ms; a call slower than the interval gets no pause.
        if (interval > 0 && n + 1 < orders && ms < interval)
            QThread::msleep(static_cast<unsigned long>(interval - ms));
    }
    std::sort(times.begin(), times.end());
    // Nearest-rank index floor(p × size), clamped to the last element. With 10 times, p50 reads
    // index 5 and p99 reads index 9; with no successful calls both show 0.
    auto percentile = [&times](double p) {
        return times.isEmpty() ? 0 : times.at(std::min<qsizetype>(times.size() - 1, static_cast<qsizetype>(p * times.size())));
    };
    out() << orders << " orders in " << total.elapsed() << " ms: " << times.size() << " placed, " << failed
          << " failed; call time p50 " << percentile(0.5) << " ms, p99 " << percentile(0.99) << " ms" << Qt::endl;
    // Any failed order makes the exit code 1, even though the summary is still printed.
    return failed == 0 ? 0 : 1;
}

// Signs in as a merchant (password grant) and returns the access token, or an error text.
std::variant<QString, QString> signIn(DinerClient &client, const Args &args, const QHash<QString, QString> &extra)
{
    // Flags win. Without --email, the email comes from KIVO_DEMO_EMAIL, and the password from
    // KIVO_DEMO_PASSWORD unless --password was given. With --email but no --password, the demo
    // password is not used and sign-in is refused here.
    QString email = args.value(QStringLiteral("email"));
    QString password = args.value(QStringLiteral("password"));
    if (email.isEmpty()) {
        email = extra.value(QStringLiteral("KIVO_DEMO_EMAIL"));
        password = password.isEmpty() ? extra.value(QStringLiteral("KIVO_DEMO_PASSWORD")) : password;
    }
    if (email.isEmpty() || password.isEmpty())
        return std::variant<QString, QString>(std::in_place_index<1>, QStringLiteral("needs --email and --password"));
    const Reply reply = client.request("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                       QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
    const QString token = reply.body.toObject().value(QStringLiteral("access_token")).toString();
    if (!reply.ok() || token.isEmpty()) {
        const QJsonObject o = reply.body.toObject();
        // Prefers msg, then error_description, then Reply's own transport or HTTP error text.
        QString why = o.value(QStringLiteral("msg")).toString(o.value(QStringLiteral("error_description")).toString());
        return std::variant<QString, QString>(std::in_place_index<1>,
                                              QStringLiteral("sign-in failed: %1").arg(why.isEmpty() ? reply.error : why));
    }
    return std::variant<QString, QString>(std::in_place_index<0>, token);
}

int tablesCommand(DinerClient &client, const Args &args, const QHash<QString, QString> &extra)
{
    auto token = signIn(client, args, extra);
    if (token.index() == 1)
        return fail(std::get<1>(token));
    // The merchant's access token is sent as the bearer in place of the anon key. Column
    // selection, the active filter and the sort order all travel in the query string.
    const Reply reply = client.request("GET",
                                       QStringLiteral("/rest/v1/tables?select=table_number,qr_code_token,status"
                                                      "&is_active=eq.true&order=table_number.asc"),
                                       QJsonValue(), std::get<0>(token));
    if (!reply.ok())
        return fail(reply.error);
    // A body that is not an array prints no rows and still exits 0.
    for (const auto &t : reply.body.toArray()) {
        const QJsonObject table = t.toObject();
        out() << table.value(QStringLiteral("table_number")).toString() << "\t"
              << table.value(QStringLiteral("qr_code_token")).toString() << "\t"
              << table.value(QStringLiteral("status")).toString() << "\n";
    }
    return 0;
}

int watchCommand(DinerClient &client, const Args &args, const Endpoint &endpoint, const QHash<QString, QString> &extra)
{
    auto token = signIn(client, args, extra);
    if (token.index() == 1)
        return fail(std::get<1>(token));
    QString ws = args.value(QStringLiteral("ws"));
    if (ws.isEmpty())
        ws = extra.value(QStringLiteral("KIVO_WS_URL"));
    if (ws.isEmpty()) {
        QUrl url(endpoint.url);
        url.setScheme(url.scheme() == QStringLiteral("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
        url.setPath(QStringLiteral("/gateway"));
        ws = url.toString();
    }
    // An absent or non-numeric --count gives 0, which means watching until the connection closes.
    const int count = args.value(QStringLiteral("count")).toInt();
    int seen = 0;
    int rc = 0;
    QWebSocket socket;
    QTimer ping;
    ping.setInterval(30000);
    // Keeps the connection alive with a text "ping" every 30 seconds; the timer starts only after
    // the socket connects.
    QObject::connect(&ping, &QTimer::timeout, &socket, [&socket] { socket.sendTextMessage(QStringLiteral("ping")); });
    QObject::connect(&socket, &QWebSocket::connected, &socket, [&] {
        // The access token is sent as the first message after connecting.
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("auth")},
                                                                           {QStringLiteral("token"), std::get<0>(token)}})
                                                     .toJson(QJsonDocument::Compact)));
        ping.start();
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&](const QString &text) {
        out() << text << Qt::endl;
        const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")).toString();
        // CONNECTED, AUTH_ERROR and "pong" messages are printed but do not count toward --count.
        if (type == QStringLiteral("CONNECTED") || type == QStringLiteral("AUTH_ERROR") || text == QStringLiteral("pong"))
            return;
        // Reaching the count closes the socket with the normal close code, which leads to exit
        // code 0 below.
        if (count > 0 && ++seen >= count)
            socket.close();
    });
    QObject::connect(&socket, &QWebSocket::disconnected, &socket, [&] {
        // Any close code other than normal is reported, and the exit code becomes 1.
        if (socket.closeCode() != QWebSocketProtocol::CloseCodeNormal) {
            err() << "kivo-diner: gateway closed (" << socket.closeCode() << ") " << socket.closeReason() << Qt::endl;
            rc = 1;
        }
        QCoreApplication::exit(rc);
    });
    err() << "watching " << ws << Qt::endl;
    socket.open(QUrl(ws));
    // Runs the event loop until the disconnected handler calls exit. The socket, the timer and the
    // locals the lambdas capture by reference all live in this frame, which stays alive throughout
    // exec.
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList argsList = QCoreApplication::arguments().mid(1);
    if (argsList.isEmpty() || argsList.first() == QStringLiteral("--help") || argsList.first() == QStringLiteral("-h")) {
        out() << kUsage;
        // Exits with code 2 when no arguments are given, and 0 when help is asked for explicitly.
        return argsList.isEmpty() ? 2 : 0;
    }
    const QString command = argsList.takeFirst();
    // Only --json is a switch; every other flag, including unknown ones, takes a value.
    const Args args = parseArgs(argsList, {QStringLiteral("json")});
    if (!args.error.isEmpty()) {
        fail(args.error);
        err() << kUsage;
        return 2;
    }
    Endpoint endpoint{args.value(QStringLiteral("url")), args.value(QStringLiteral("key"))};
    QHash<QString, QString> extra;
    resolveEndpoint(endpoint, &extra);
    // Every command, including those that sign in, needs both a resolved address and a key.
    if (endpoint.url.isEmpty() || endpoint.key.isEmpty())
        return fail(QStringLiteral("no backend address or key: pass --url and --key, or run ./kivo backend start"));
    DinerClient client(endpoint);
    if (command == QStringLiteral("menu"))
        return menuCommand(client, args);
    if (command == QStringLiteral("order"))
        return orderCommand(client, args);
    if (command == QStringLiteral("call"))
        return callCommand(client, args);
    if (command == QStringLiteral("rush"))
        return rushCommand(client, args);
    if (command == QStringLiteral("tables"))
        return tablesCommand(client, args, extra);
    if (command == QStringLiteral("watch"))
        return watchCommand(client, args, endpoint, extra);
    fail(QStringLiteral("unknown command %1").arg(command));
    err() << kUsage;
    return 2;
}
