#pragma once

#include "ReadinessHandshake.h"

#include <QPointer>
#include <QQuickView>
#include <QUrl>

class QQmlEngine;

namespace kivo::host {

// The two windows of the process, created from their fixed definitions: the splash shown at once and
// on top, the main window hidden while its interface loads. Both draw their own frames.
class HostWindows final : public WindowSwitcher
{
public:
    // Shows the splash at once; the main window exists, hidden, with nothing loaded yet.
    HostWindows(QQmlEngine *engine, const QUrl &splashSource);

    // Loads the interface into the hidden main window.
    void loadMain(const QUrl &source);
    ~HostWindows() override;

    HostWindows(const HostWindows &) = delete;
    HostWindows &operator=(const HostWindows &) = delete;

    [[nodiscard]] QQuickView *main() const { return m_main; }
    [[nodiscard]] QQuickView *splash() const { return m_splash; }

    void showAndFocusMain() override;
    [[nodiscard]] bool hasSplash() const override { return !m_splash.isNull(); }
    void hideSplash() override;
    void closeSplash() override;

private:
    QPointer<QQuickView> m_main;
    QPointer<QQuickView> m_splash;
};

// Centres a window on the screen it is on.
void centreOnScreen(QWindow *window);

} // namespace kivo::host
