#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QTimer>

#include <chrono>

namespace kivo {

// Opens once, for good: after the initial sync, or when the timer runs out first (timedOut), or on the
// sync's failure (error). Data views wait on it so their first load sees synchronised data.
class OfflineReadyGate : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Published by the application at boot")
    Q_PROPERTY(bool ready READ isReady NOTIFY offlineReady)
    Q_PROPERTY(bool timedOut READ timedOut NOTIFY offlineReady)
    Q_PROPERTY(QString error READ error NOTIFY offlineReady)

public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{2000};

    explicit OfflineReadyGate(QObject *parent = nullptr);

    // Starts the once-only timer; when it fires before `open`, the gate opens with timedOut.
    void startTimer(std::chrono::milliseconds timeout = kDefaultTimeout);
    void cancelTimer();

    // The first call opens the gate; later calls change nothing.
    void open(bool timedOut = false, const QString &error = {});

    [[nodiscard]] bool isReady() const { return m_ready; }
    [[nodiscard]] bool timedOut() const { return m_timedOut; }
    [[nodiscard]] QString error() const { return m_error; }
    [[nodiscard]] bool timerActive() const { return m_timer.isActive(); }

    // Completes at once when open, else when the gate opens.
    [[nodiscard]] QCoro::Task<> wait();

    // The gate boot published, read by the data views; null before boot.
    [[nodiscard]] static OfflineReadyGate *instance();
    static void setInstance(OfflineReadyGate *gate);

signals:
    // The "offline-ready" event.
    void offlineReady();

private:
    QTimer m_timer;
    bool m_ready = false;
    bool m_timedOut = false;
    QString m_error;
};

} // namespace kivo
