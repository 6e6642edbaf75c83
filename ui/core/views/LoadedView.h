#pragma once

#include "views/RecordListModel.h"

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QPointer>
#include <QQmlParserStatus>
#include <QStringList>

namespace kivo {

class OfflineReadyGate;

// A value loaded on opening and reloaded when one of its events is sent ("invalidate-" + its key).
// It also reloads once when the offline-ready gate opens, so a screen opened during the initial sync
// shows what that sync stored. Overlapping loads are not coordinated: the last to finish wins, except
// that a load for an earlier merchant is dropped.
class LoadedView : public RecordListModel, public QQmlParserStatus
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString merchantId READ merchantId WRITE setMerchantId NOTIFY merchantIdChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY loadingChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    explicit LoadedView(QStringList reloadEvents, QObject *parent = nullptr);
    ~LoadedView() override;

    // Defaults to the published gate; set before start().
    void setGate(OfflineReadyGate *gate);

    // What QML does on completion; views built in C++ call it once their properties are set.
    void start();
    void classBegin() override { }
    void componentComplete() override { start(); }
    [[nodiscard]] bool isStarted() const { return m_started; }

    [[nodiscard]] QString merchantId() const { return m_merchantId; }
    void setMerchantId(const QString &merchantId);
    [[nodiscard]] bool isLoading() const { return m_loading > 0 || !m_started; }
    [[nodiscard]] QString error() const { return m_error; }

    // Loads again now; the events call it.
    void reload();
    // Loads the value; finishes when it is shown.
    [[nodiscard]] virtual QCoro::Task<> load() = 0;

    // The view's refresh operation, then a reload.
    Q_INVOKABLE QCoro::QmlTask refetch(bool full = false);
    [[nodiscard]] virtual QCoro::Task<> refresh(bool full);

signals:
    void merchantIdChanged();
    void loadingChanged();
    void errorChanged();

protected:
    // The values the load depends on changed: load again.
    void dependenciesChanged();
    void beginLoad();
    void endLoad();
    void setError(const QString &error);

private:
    QStringList m_reloadEvents;
    QString m_merchantId;
    QPointer<OfflineReadyGate> m_gate;
    bool m_started = false;
    int m_loading = 0;
    QString m_error;
};

} // namespace kivo
