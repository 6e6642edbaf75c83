#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QWindow>

namespace kivo {

// The main window's state for the interface (maximised, active, minimised); the title bar's buttons
// still go through the host commands.
class HostWindow : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool maximized READ isMaximized NOTIFY stateChanged)
    Q_PROPERTY(bool minimized READ isMinimized NOTIFY stateChanged)
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
    Q_PROPERTY(int width READ width NOTIFY sizeChanged)
    Q_PROPERTY(int height READ height NOTIFY sizeChanged)

public:
    explicit HostWindow(QObject *parent = nullptr);

    // Attaches to the window whose state is reported; the application calls this once.
    void setWindow(QWindow *window);
    [[nodiscard]] QWindow *window() const { return m_window; }

    [[nodiscard]] bool isMaximized() const;
    [[nodiscard]] bool isMinimized() const;
    [[nodiscard]] bool isActive() const;
    [[nodiscard]] int width() const;
    [[nodiscard]] int height() const;

    // Dragging the custom title bar moves the window through the window system.
    Q_INVOKABLE void startMove();

    // The instance QML sees; the application creates it before the engine loads.
    static void setInstance(HostWindow *instance);
    static HostWindow *create(QQmlEngine *engine, QJSEngine *scriptEngine);

signals:
    void stateChanged();
    void activeChanged();
    void sizeChanged();

private:
    QPointer<QWindow> m_window;
};

} // namespace kivo
