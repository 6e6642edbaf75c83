#pragma once

#include <QObject>
#include <QPointer>

class QQuickView;

namespace kivo {

// Reports the interface's readiness ("frontend") to the host once, when the root view has mounted.
// The main window stays hidden until then, so this cannot wait for a rendered frame.
class ReadinessReporter : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    void attach(QQuickView *view);
    [[nodiscard]] bool reported() const { return m_reported; }
    void finish(bool ok, const QString &error);

signals:
    void reportFinished(bool ok, const QString &error);

private:
    void report();

    bool m_reported = false;
};

} // namespace kivo
