#pragma once

#include "router/Navigator.h"

#include <QHash>
#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

namespace kivo {

// The application's route table and history. Routes are the path strings users see ("/orders",
// "/payment/:orderId"); an unknown route is replaced by "/".
class Router : public QObject, public Navigator
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY routeChanged)
    Q_PROPERTY(QString pattern READ pattern NOTIFY routeChanged)
    Q_PROPERTY(QString layout READ layout NOTIFY routeChanged)
    Q_PROPERTY(QUrl page READ page NOTIFY routeChanged)
    Q_PROPERTY(QVariantMap params READ params NOTIFY routeChanged)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY routeChanged)

public:
    enum class Layout { Public, Application };

    // No default constructor: QML must take the published instance through create().
    explicit Router(QObject *parent);

    [[nodiscard]] QString currentRoute() const override { return m_history.isEmpty() ? QStringLiteral("/") : m_history.last(); }
    Q_INVOKABLE void navigate(const QString &route, bool replace = false) override;
    Q_INVOKABLE void back();
    Q_INVOKABLE static bool isPublic(const QString &route) { return isPublicRoute(route); }

    [[nodiscard]] QString pattern() const { return m_pattern; }
    [[nodiscard]] QString layout() const;
    [[nodiscard]] QUrl page() const { return m_page; }
    [[nodiscard]] QVariantMap params() const { return m_params; }
    [[nodiscard]] bool canGoBack() const { return m_history.size() > 1; }
    [[nodiscard]] const QStringList &history() const { return m_history; }

    // Screens of other areas claim their route's page; the shell and the home screen replace the
    // placeholder this way.
    void setPage(const QString &pattern, const QUrl &page);

    static void setInstance(Router *router);
    static Router *instance();
    static Router *create(QQmlEngine *engine, QJSEngine *scriptEngine);

signals:
    void routeChanged();

private:
    struct Entry
    {
        QString pattern;
        Layout layout;
        QUrl page;
    };
    // The entry whose pattern matches `route`, with ":name" segments captured.
    [[nodiscard]] const Entry *match(const QString &route, QVariantMap *params) const;
    void apply();

    QList<Entry> m_table;
    QStringList m_history;
    QString m_pattern;
    Layout m_layout = Layout::Public;
    QUrl m_page;
    QVariantMap m_params;
    bool m_applying = false;
};

} // namespace kivo
