#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QTimer>
#include <QVariantList>

#include <kivo/Clock.h>

#include <memory>

namespace kivo {

// The toast list: one toast at a time, each dismissed 3000 ms after it was shown or when clicked.
// Expiry is measured on the injected clock; the timer only wakes the check up.
class Toasts : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Each entry: `id`, `message`, `type` ("success", "error", "warning" or "info").
    Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)

public:
    static constexpr int kDurationMs = 3000;

    explicit Toasts(std::shared_ptr<Clock> clock, QObject *parent = nullptr);

    [[nodiscard]] QVariantList items() const;

    // Replaces whatever is shown, with its pending dismissal, by the new toast.
    Q_INVOKABLE void show(const QString &message, const QString &type = QStringLiteral("info"));
    Q_INVOKABLE void showToast(const QString &message, const QString &type = QStringLiteral("info"))
    {
        show(message, type);
    }
    Q_INVOKABLE void dismiss(const QString &id);

    // Drops the toasts whose time is up; the timer calls it, tests call it after moving the clock.
    void expireDue();

    static void setInstance(Toasts *instance);
    [[nodiscard]] static Toasts *instance();
    static Toasts *create(QQmlEngine *engine, QJSEngine *scriptEngine);

signals:
    void itemsChanged();

private:
    struct Toast
    {
        QString id;
        QString message;
        QString type;
        Clock::Monotonic expiresAt;
    };

    void armTimer();

    std::shared_ptr<Clock> m_clock;
    QList<Toast> m_toasts;
    QTimer m_timer;
};

} // namespace kivo
