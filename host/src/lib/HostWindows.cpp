/*
 * Creates the splash and main QQuickViews on one shared engine. It shows the splash centred and on
 * top, and keeps the main view hidden until loadMain and showAndFocusMain are called. QPointer
 * members track deletion, so every method tolerates a view that is already gone.
 */
#include "HostWindows.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QScreen>

namespace kivo::host {

namespace {
const QString kTitle = QStringLiteral("Kivo Merchant");
}

void centreOnScreen(QWindow *window)
{
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // Example: a 1920×1040 available area at the origin and a 1200×800 window give the position
    // 360, 120.
    window->setPosition(available.center().x() - window->width() / 2, available.center().y() - window->height() / 2);
}

HostWindows::HostWindows(QQmlEngine *engine, const QUrl &splashSource)
{
    m_splash = new QQuickView(engine, nullptr);
    m_splash->setObjectName(QStringLiteral("splashscreen"));
    m_splash->setTitle(kTitle);
    m_splash->setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    m_splash->setResizeMode(QQuickView::SizeRootObjectToView);
    m_splash->resize(540, 360);
    // Equal minimum and maximum sizes pin the splash at 540×360.
    m_splash->setMinimumSize(QSize(540, 360));
    m_splash->setMaximumSize(QSize(540, 360));
    m_splash->setSource(splashSource);
    centreOnScreen(m_splash);
    m_splash->show();
    m_splash->raise();

    m_main = new QQuickView(engine, nullptr);
    m_main->setObjectName(QStringLiteral("main"));
    m_main->setTitle(kTitle);
    // Frameless whatever else the definition says: the interface draws its own title bar.
    m_main->setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint);
    m_main->setResizeMode(QQuickView::SizeRootObjectToView);
    m_main->resize(1200, 800);
    m_main->setMinimumSize(QSize(960, 680));
    centreOnScreen(m_main);
}

void HostWindows::loadMain(const QUrl &source)
{
    if (m_main)
        m_main->setSource(source);
}

HostWindows::~HostWindows()
{
    // The views have no parent, so they are deleted here; a splash already removed by closeSplash
    // leaves a null pointer, and deleting it does nothing.
    delete m_splash.data();
    delete m_main.data();
}

void HostWindows::showAndFocusMain()
{
    if (!m_main)
        return;
    m_main->show();
    m_main->raise();
    m_main->requestActivate();
}

void HostWindows::hideSplash()
{
    if (m_splash)
        m_splash->hide();
}

void HostWindows::closeSplash()
{
    if (!m_splash)
        return;
    m_splash->close();
    // Deferred deletion clears m_splash later, after which hasSplash reports false.
    m_splash->deleteLater();
}

} // namespace kivo::host
