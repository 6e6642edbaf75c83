// kivo-screenshots DIR: renders each screen offscreen at the window's size and writes DIR/<name>.png.
#include <QCoroQml>
#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTimer>

#include <cstdio>

// Links in the statically built plugin, so the Kivo.Core QML module it provides is available to
// load.
Q_IMPORT_QML_PLUGIN(Kivo_CorePlugin)

namespace {

struct Screen
{
    QString name;
    QUrl source;
    QSize size;
};

// Returns false, after printing any QML errors, when the page fails to load or the picture cannot
// be taken or saved. On success it prints the written path.
bool render(QQmlEngine &engine, const Screen &screen, const QDir &out)
{
    // All screens share one engine, so their imports and registered types are set up once.
    QQuickView view(&engine, nullptr);
    // The page's root item is sized to the view, so it lays out at the screen's size.
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(screen.size);
    view.setSource(screen.source);
    if (view.status() != QQuickView::Ready) {
        for (const auto &error : view.errors())
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        return false;
    }
    view.show();
    // Let entry animations settle before the picture is taken.
    QEventLoop settle;
    // A fixed 900 ms local event loop. Animations that last longer will show mid-transition.
    QTimer::singleShot(900, &settle, &QEventLoop::quit);
    settle.exec();
    const QImage image = view.grabWindow();
    const QString path = out.filePath(screen.name + QStringLiteral(".png"));
    if (image.isNull() || !image.save(path))
        return false;
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Sets one QML style before any page loads, so both screenshots use the same look.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QCoro::Qml::registerTypes();
    if (argc < 2) {
        std::fprintf(stderr, "usage: kivo-screenshots DIR\n");
        return 2;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    QQmlEngine engine;
    // The import path that lets the qrc sources resolve their Kivo modules.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    const QList<Screen> screens{
        {QStringLiteral("splash"), QUrl(QStringLiteral("qrc:/qt/qml/Kivo/Core/qml/SplashPage.qml")), {540, 360}},
        {QStringLiteral("main"), QUrl(QStringLiteral("qrc:/qt/qml/Kivo/Core/qml/AppRoot.qml")), {1200, 800}},
    };
    int failures = 0;
    for (const Screen &screen : screens)
        failures += render(engine, screen, out) ? 0 : 1;
    // Exits with 1 if at least one screen failed.
    return failures == 0 ? 0 : 1;
}
