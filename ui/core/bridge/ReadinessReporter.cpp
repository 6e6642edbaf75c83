/*
 * Tells the host once that the interface is ready. attach waits for the view to reach Ready and
 * queues report. report marks itself done, then starts a coroutine that calls the host's
 * set_complete with task "frontend". The outcome comes back through finish as reportFinished,
 * whether or not the call succeeded.
 */
#include "bridge/ReadinessReporter.h"

#include "bridge/HostBridge.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QQuickView>
#include <QTimer>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcMain, "kivo.main")

QCoro::Task<> reportFrontend(QPointer<ReadinessReporter> reporter, HostBridge *host)
{
    // Built before the await: GCC 12 cannot keep an initializer list alive across a suspension.
    QJsonObject args;
    args.insert(QStringLiteral("task"), QStringLiteral("frontend"));
    const HostReply reply = co_await host->invoke(QStringLiteral("set_complete"), args);
    if (!reply.ok)
        qCWarning(lcMain).noquote() << "[main] set_complete failed:" << reply.error;
    // The reporter may be destroyed while the host call is pending; the QPointer is null then, so
    // finish is skipped.
    if (reporter)
        reporter->finish(reply.ok, reply.error);
}

} // namespace

void ReadinessReporter::attach(QQuickView *view)
{
    // Queued, so every component's completion handler has run before the host hears of it.
    if (view->status() == QQuickView::Ready) {
        QTimer::singleShot(0, this, &ReadinessReporter::report);
        return;
    }
    connect(view, &QQuickView::statusChanged, this, [this](QQuickView::Status status) {
        if (status == QQuickView::Ready)
            QTimer::singleShot(0, this, &ReadinessReporter::report);
    });
}

void ReadinessReporter::report()
{
    if (m_reported)
        return;
    // Set before anything can fail, so a second Ready signal or a second attach cannot report
    // again; it stays true even when the call or the bridge lookup fails.
    m_reported = true;
    HostBridge *bridge = HostBridge::instance();
    if (!bridge) {
        qCWarning(lcMain) << "[main] no host bridge; readiness not reported";
        finish(false, QStringLiteral("host bridge not available"));
        return;
    }
    QCoro::connect(reportFrontend(QPointer<ReadinessReporter>(this), bridge), this, [] {});
}

} // namespace kivo

void kivo::ReadinessReporter::finish(bool ok, const QString &error)
{
    emit reportFinished(ok, error);
}
