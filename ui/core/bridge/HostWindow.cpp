/*
 * Reports one QWindow's maximised, minimised, active and size state to QML as notifying
 * properties, and starts system window moves. QML obtains the singleton through create, which
 * returns the instance set by the application or makes one on first use.
 */
#include "bridge/HostWindow.h"

namespace kivo {
namespace {
QPointer<HostWindow> g_instance;
}

HostWindow::HostWindow(QObject *parent)
    : QObject(parent)
{
}

void HostWindow::setWindow(QWindow *window)
{
    // Disconnects the previous window from this object, so its signals no longer reach the old
    // properties.
    if (m_window)
        m_window->disconnect(this);
    m_window = window;
    if (!window)
        return;
    connect(window, &QWindow::windowStateChanged, this, &HostWindow::stateChanged);
    connect(window, &QWindow::activeChanged, this, &HostWindow::activeChanged);
    connect(window, &QWindow::widthChanged, this, &HostWindow::sizeChanged);
    connect(window, &QWindow::heightChanged, this, &HostWindow::sizeChanged);
    // All three signals fire after a switch, so QML rereads every property from the new window.
    emit stateChanged();
    emit activeChanged();
    emit sizeChanged();
}

bool HostWindow::isMaximized() const
{
    // With no window, or after the window is destroyed and the QPointer is cleared, each getter
    // reports false or 0.
    return m_window && m_window->windowStates().testFlag(Qt::WindowMaximized);
}

bool HostWindow::isMinimized() const
{
    return m_window && m_window->windowStates().testFlag(Qt::WindowMinimized);
}

bool HostWindow::isActive() const
{
    return m_window && m_window->isActive();
}

int HostWindow::width() const
{
    return m_window ? m_window->width() : 0;
}

int HostWindow::height() const
{
    return m_window ? m_window->height() : 0;
}

void HostWindow::startMove()
{
    if (m_window)
        m_window->startSystemMove();
}

void HostWindow::setInstance(HostWindow *instance)
{
    g_instance = instance;
}

HostWindow *HostWindow::create(QQmlEngine *, QJSEngine *)
{
    // Whichever instance exists first is returned; C++ ownership stops the QML engine from
    // deleting the singleton.
    if (!g_instance)
        g_instance = new HostWindow;
    QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    return g_instance;
}

} // namespace kivo
