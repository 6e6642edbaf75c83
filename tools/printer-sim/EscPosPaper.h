#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

// What an ESC/POS printer would put on paper for one job: lines of styled runs and cut marks.
class EscPosPaper
{
public:
    enum class Align { Left, Centre, Right };

    struct Run {
        QString text;
        bool bold = false;
        int width = 1;  // character width multiplier
        int height = 1; // character height multiplier
        bool command = false; // an unknown command shown as hex
    };

    struct Line {
        QList<Run> runs;
        Align align = Align::Left;
        int height = 1;
        bool cut = false; // a cut mark instead of text
    };

    // Bytes of one job; text between commands is decoded with the given character set label.
    static EscPosPaper parse(const QByteArray &bytes, const QString &encoding);

    [[nodiscard]] const QList<Line> &lines() const { return m_lines; }
    // The job as readable text: commands in brackets, text as printed.
    [[nodiscard]] QString transcript() const { return m_transcript; }
    // A picture of the paper, 48 columns wide.
    [[nodiscard]] QImage render() const;

    static constexpr int kColumns = 48;

private:
    QList<Line> m_lines;
    QString m_transcript;
};
