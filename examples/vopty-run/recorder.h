// SPDX-License-Identifier: LGPL-2.1-or-later
//
// What vopty-run keeps of a run besides relaying it: the raw logs of each
// direction, a timing file that util-linux scriptreplay plays back, and an
// asciicast recording.

#ifndef VOPTYRUN_RECORDER_H
#define VOPTYRUN_RECORDER_H

#include <voasciicast_p.h>

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QString>

struct RecorderSettings
{
    enum TimingFormat { AutoFormat, ClassicFormat, AdvancedFormat };

    QByteArray outputLog;
    QByteArray inputLog;
    QByteArray timingLog;
    bool timingToStderr = false;
    TimingFormat format = AutoFormat;
    bool append = false;
    // 0: no limit.
    qint64 outputLimit = 0;
    QByteArray recording;
    bool recordInput = false;
    // The command as a shell would read it, for the headers.
    QString command;
};

// Writes all of it, across short writes and interruptions; false on a
// failure (errno says which).
bool writeAll(int fd, const char *data, qint64 size);
bool writeAll(int fd, const QByteArray &bytes);

class Recorder
{
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Checks what cannot work together; the text says what is wrong.
    static bool check(const RecorderSettings &settings, QByteArray *problem);
    // Opens every file; false with the message already printed.
    bool open(const RecorderSettings &settings, int cols, int rows);

    void output(const char *data, qint64 size);
    void input(const char *data, qint64 size);
    void resize(int cols, int rows);
    // The last entries (the advanced timing's duration and exit code); the
    // files are closed.
    void finish(int exitCode);

    // The logs have grown beyond the output limit.
    bool limitExceeded() const { return m_limitExceeded; }

private:
    struct Log
    {
        QByteArray path;
        int fd = -1;
        bool shared = false; // the input log is the output log
    };
    bool openLog(Log &log, const QByteArray &path, bool addHeader);
    void writeLog(Log &log, const char *data, qint64 size);
    void writeTiming(const QByteArray &line);
    QByteArray delay();
    void closeAll();

    RecorderSettings m_settings;
    bool m_advanced = false;
    Log m_output;
    Log m_input;
    int m_timingFd = -1;
    QElapsedTimer m_clock;
    qint64 m_lastNsecs = 0;
    qint64 m_logged = 0;
    bool m_limitExceeded = false;
    QByteArray m_headerLine;
    VoAsciicastWriter m_cast;
    bool m_casting = false;
    bool m_finished = false;
};

#endif // VOPTYRUN_RECORDER_H
