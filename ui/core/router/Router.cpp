/*
 * Keeps a fixed table of route patterns, each with a layout and a QML page URL, plus a history
 * stack of route strings. navigate and back change the history. apply then matches the top entry
 * against the table and publishes its pattern, layout, page and captured parameters through the
 * single routeChanged signal behind every QML property. setPage swaps an entry's page and
 * republishes if that entry is showing. One instance is shared through g_router, which setInstance
 * fills or create fills lazily.
 */
#include "router/Router.h"

#include <QPointer>

namespace kivo {
namespace {
// QPointer clears itself when the Router is destroyed, so instance() then returns null rather than
// a dangling pointer.
QPointer<Router> g_router;

QUrl corePage(const QString &file)
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Kivo/Core/") + file);
}
} // namespace

Router::Router(QObject *parent)
    : QObject(parent)
{
    const QUrl login = corePage(QStringLiteral("auth/qml/LoginPage.qml"));
    const QUrl placeholder = corePage(QStringLiteral("router/qml/PlaceholderPage.qml"));
    m_table = {
        {QStringLiteral("/"), Layout::Public, login},
        {QStringLiteral("/login"), Layout::Public, login},
        {QStringLiteral("/register"), Layout::Public, corePage(QStringLiteral("auth/qml/RegisterPage.qml"))},
        {QStringLiteral("/reset-password"), Layout::Public, corePage(QStringLiteral("auth/qml/ResetPasswordPage.qml"))},
        {QStringLiteral("/initialize"), Layout::Public, placeholder},
    };
    // Application routes all start on the placeholder page. A ":orderId" segment matches any
    // non-empty segment and is captured as a parameter.
    for (const char *pattern : {"/home", "/menu", "/orders", "/orders/kanban", "/tables", "/settings", "/profile",
                                "/services", "/scan", "/square", "/category-manage", "/table-manage", "/item-manage",
                                "/modifier-manage", "/payment/:orderId", "/checkout/:orderId", "/printer-settings",
                                "/reset-store"})
        m_table.append({QLatin1String(pattern), Layout::Application, placeholder});
    // A base entry exists before the first apply, so the login page is published as the initial
    // state.
    m_history.append(QStringLiteral("/"));
    apply();
}

void Router::setPage(const QString &pattern, const QUrl &page)
{
    for (Entry &entry : m_table) {
        if (entry.pattern == pattern) {
            entry.page = page;
            if (m_pattern == pattern)
                apply();
            return;
        }
    }
}

// Splits both strings on '/', so the segment counts must agree, and returns the first entry in
// table order that matches. For "/payment/42" against "/payment/:orderId" the parts are "",
// "payment", "42", giving params {orderId: "42"}. "/payment/" has an empty last segment, which
// falls through to the literal compare against ":orderId" and fails.
const Router::Entry *Router::match(const QString &route, QVariantMap *params) const
{
    const QStringList parts = route.split(QLatin1Char('/'));
    for (const Entry &entry : m_table) {
        const QStringList wanted = entry.pattern.split(QLatin1Char('/'));
        if (wanted.size() != parts.size())
            continue;
        QVariantMap captured;
        bool ok = true;
        for (qsizetype i = 0; i < wanted.size() && ok; ++i) {
            if (wanted[i].startsWith(QLatin1Char(':')) && !parts[i].isEmpty())
                captured.insert(wanted[i].mid(1), parts[i]);
            else
                ok = wanted[i] == parts[i];
        }
        if (ok) {
            if (params)
                *params = captured;
            return &entry;
        }
    }
    return nullptr;
}

void Router::navigate(const QString &route, bool replace)
{
    // A screen that navigates while it is being created by the previous change would change the
    // route under the bindings still showing it: take the new route after this change settles.
    if (m_applying) {
        QMetaObject::invokeMethod(this, [this, route, replace] { navigate(route, replace); }, Qt::QueuedConnection);
        return;
    }
    // Normalizes the input: "  #/orders " becomes "/orders", and blank input becomes "/".
    QString target = route.trimmed();
    if (target.startsWith(QLatin1Char('#')))
        target.remove(0, 1);
    if (target.isEmpty())
        target = QStringLiteral("/");
    // An unmatched route lands on "/" by overwriting the current history entry, so back does not
    // return to that entry.
    if (!match(target, nullptr)) {
        target = QStringLiteral("/");
        replace = true;
    }
    // Without replace, the route is pushed even when it equals the current one, so repeated
    // navigation stacks duplicates.
    if (replace && !m_history.isEmpty())
        m_history.last() = target;
    else
        m_history.append(target);
    apply();
}

void Router::back()
{
    // The first entry is never popped, so the history never empties.
    if (m_history.size() <= 1)
        return;
    m_history.removeLast();
    apply();
}

void Router::apply()
{
    QVariantMap params;
    // With no match the previously published state stays. m_applying is true only for the
    // synchronous emit, so navigate calls made from its handlers are queued.
    const Entry *entry = match(currentRoute(), &params);
    if (!entry)
        return;
    m_pattern = entry->pattern;
    m_layout = entry->layout;
    m_page = entry->page;
    m_params = params;
    m_applying = true;
    emit routeChanged();
    m_applying = false;
}

QString Router::layout() const
{
    return m_layout == Layout::Public ? QStringLiteral("public") : QStringLiteral("application");
}

void Router::setInstance(Router *router)
{
    g_router = router;
}

Router *Router::instance()
{
    return g_router;
}

Router *Router::create(QQmlEngine *, QJSEngine *)
{
    // Reuses the instance published by setInstance or creates a parentless one. C++ ownership
    // stops the QML engine from deleting it.
    if (!g_router)
        g_router = new Router(nullptr);
    QJSEngine::setObjectOwnership(g_router, QJSEngine::CppOwnership);
    return g_router;
}

} // namespace kivo
