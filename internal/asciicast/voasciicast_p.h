// SPDX-License-Identifier: LGPL-2.1-or-later
//
// asciicast recordings (asciinema's format): a writer of version 2 and a
// reader of versions 2 and 3. Internal to the tree, not installed API.

#ifndef VOASCIICAST_P_H
#define VOASCIICAST_P_H

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

// The fields of a recording's first line that the tree writes and reads.
struct VoAsciicastHeader
{
    int width = 80;
    int height = 24;
    // Unix seconds of the start; 0 leaves the field out.
    qint64 timestamp = 0;
    // Seconds; 0 or less leaves the field out.
    double idleTimeLimit = 0;
    // Seconds, as a reader found it; never written (it is not known when
    // the header is).
    double duration = 0;
    QString command;
    QString title;
    // Usually TERM and SHELL.
    QMap<QString, QString> env;
};

// One event: seconds since the start of the recording, the code ("o"
// output, "i" input, "r" resize, "m" marker; "x" exit in version 3) and
// its data.
struct VoAsciicastEvent
{
    double time = 0;
    QString code;
    QString data;
};

class VoAsciicastWriter
{
public:
    using Header = VoAsciicastHeader;

    VoAsciicastWriter();
    ~VoAsciicastWriter();
    VoAsciicastWriter(const VoAsciicastWriter &) = delete;
    VoAsciicastWriter &operator=(const VoAsciicastWriter &) = delete;

    bool open(const QString &path, const Header &header, QString *error = nullptr);
    bool open(QIODevice *device, const Header &header, QString *error = nullptr);
    bool isOpen() const;
    // The reason of the last failure to write; the writer stops at it.
    QString errorString() const;

    // Each call writes one event at once, at the writer's own clock (the
    // seconds since open()) or at the time given; times never go back.
    bool output(const QByteArray &data, double time = -1);
    bool input(const QByteArray &data, double time = -1);
    bool resize(int cols, int rows, double time = -1);
    bool marker(const QString &label, double time = -1);
    // Seconds since open() on the writer's clock.
    double elapsed() const;
    // Writes what is left of a split character (as U+FFFD) and lets the
    // device go; a file the writer opened is closed.
    bool close();

    // The data of an event, as JSON text: bytes decoded as UTF-8 with every
    // invalid sequence as U+FFFD (one per maximal invalid subpart), a
    // character cut off at the end of data left in carry for the next call.
    static QByteArray jsonString(const QByteArray &text);
    static QByteArray decodeUtf8(QByteArray *carry, const QByteArray &data, bool final);

private:
    struct Direction
    {
        QByteArray carry;
    };
    bool writeData(Direction &direction, const char *code, const QByteArray &data, double time);
    bool writeEvent(double time, const char *code, const QByteArray &jsonData);
    bool writeLine(const QByteArray &line);
    double eventTime(double time);

    std::unique_ptr<QIODevice> m_ownDevice;
    QIODevice *m_device = nullptr;
    QElapsedTimer m_clock;
    double m_lastTime = 0;
    Direction m_output;
    Direction m_input;
    QString m_error;
};

class VoAsciicastReader
{
public:
    using Header = VoAsciicastHeader;
    using Event = VoAsciicastEvent;

    VoAsciicastReader();
    ~VoAsciicastReader();
    VoAsciicastReader(const VoAsciicastReader &) = delete;
    VoAsciicastReader &operator=(const VoAsciicastReader &) = delete;

    // Reads the header; the events follow with readEvent().
    bool open(const QString &path, QString *error = nullptr);
    bool open(QIODevice *device, QString *error = nullptr);

    int version() const { return m_version; }
    const Header &header() const { return m_header; }
    QJsonObject rawHeader() const { return m_rawHeader; }

    // The next event, with its time since the start (also in version 3,
    // whose file holds intervals). False at the end and on an error, which
    // errorString() then tells.
    bool readEvent(Event *event);
    bool atEnd() const;
    QString errorString() const { return m_error; }

private:
    bool readHeader();
    bool nextLine(QByteArray *line);
    bool fail(const QString &why);

    std::unique_ptr<QIODevice> m_ownDevice;
    QIODevice *m_device = nullptr;
    int m_version = 0;
    int m_lineNumber = 0;
    double m_time = 0;
    Header m_header;
    QJsonObject m_rawHeader;
    QString m_error;
};

#endif // VOASCIICAST_P_H
