#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

// A virtual ESC/POS network printer: one listener per port, every connection is one job.
class PrinterSimulator : public QObject
{
    Q_OBJECT

public:
    enum class Mode {
        Normal,
        Refuse,    // nobody listens on the ports
        Stall,     // connections are accepted and never read
        DropAfter, // the connection is closed after a number of bytes
    };

    struct Options {
        QHostAddress host = QHostAddress::LocalHost;
        QList<quint16> ports;
        QString outputDir;
        QString encoding = QStringLiteral("UTF-8");
        Mode mode = Mode::Normal;
        qint64 dropAfter = 0;
    };

    explicit PrinterSimulator(Options options, QObject *parent = nullptr);
    ~PrinterSimulator() override;

    // Opens the listeners; in Refuse mode only picks the ports. Returns an error text or empty.
    [[nodiscard]] QString start();
    [[nodiscard]] QList<quint16> ports() const { return m_ports; }

signals:
    void jobRecorded(int number, quint16 port, qint64 bytes, const QString &basePath);

private:
    void accept(quint16 port, qintptr descriptor);
    void finishJob(QTcpSocket *socket);

    Options m_options;
    QList<quint16> m_ports;
    std::vector<std::unique_ptr<QTcpServer>> m_servers;
    QList<qintptr> m_stalled;
    int m_jobs = 0;
};
