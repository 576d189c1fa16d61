// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The raw logs hold the terminal's bytes as they came, nothing else, with
// one exception: a log that goes with a timing file starts with one line
// about the run, because scriptreplay skips a log's first line (where
// script(1) puts its "Script started" line). It is written only into an
// empty log, so that runs appended to one log and one timing file replay one
// after the other. The timing file is written as script(1) 2.38 writes it:
// "DELAY LENGTH" lines (classic) when the output log is the only log, "O",
// "I", "S" and "H" lines (advanced) otherwise or when asked for.

#include "recorder.h"
#include "messages.h"

#include <QtCore/QDateTime>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a terminal session to raw logs, a timing file and an asciicast recording as its bytes
// pass in either direction. Settings go through check(), then open() prepares the files; output(),
// input() and resize() follow as things happen, and finish() adds the closing entries and closes
// everything. Timing entries share one clock mark, so a delay counts from the entry before it,
// whichever direction that had. A failed write to a log or the timing file is reported once and
// ends the writing to that file, while the session goes on.
QByteArray secondsText(qint64 nsecs)
{
    // Fixed notation with six decimals: 1250000000 becomes "1.250000", never an exponent.
    return QByteArray::number(double(nsecs) / 1e9, 'f', 6);
}

} // namespace

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        // write() may take less than it was given: of 10 bytes it may accept 4, and the next round
        // offers the other 6.
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is still that of write(), and the callers print it.
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    return writeAll(fd, bytes.constData(), bytes.size());
}

Recorder::~Recorder()
{
    closeAll();
}

// Needed before open(), which relies on these combinations being ruled out. -B sets both log
// paths, so it is refused with the classic format just as -I is.
bool Recorder::check(const RecorderSettings &settings, QByteArray *problem)
{
    const bool timing = settings.timingToStderr || !settings.timingLog.isEmpty();
    if (timing && settings.outputLog.isEmpty() && settings.inputLog.isEmpty()) {
        *problem = _("a timing file needs a log to go with it (-O, -I or -B)");
        return false;
    }
    if (settings.format == RecorderSettings::ClassicFormat && !settings.inputLog.isEmpty()) {
        *problem = _("the classic timing format has room for the output log only");
        return false;
    }
    return true;
}

// The size is looked at after opening, so a truncated log counts as empty and gets the header,
// while an appended one that already has content does not.
bool Recorder::openLog(Log &log, const QByteArray &path, bool addHeader)
{
    log.path = path;
    // Shared with whoever reads the log meanwhile (tail -f): plain blocking
    // writes of each chunk as it comes.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (m_settings.append ? O_APPEND : O_TRUNC);
    log.fd = ::open(path.constData(), flags, 0666);
    if (log.fd < 0) {
        warn(_("cannot open %s: %s"), path.constData(), strerror(errno));
        return false;
    }
    struct stat status;
    if (addHeader && ::fstat(log.fd, &status) == 0 && status.st_size == 0)
        writeAll(log.fd, m_headerLine.constData(), m_headerLine.size());
    return true;
}

bool Recorder::open(const RecorderSettings &settings, int cols, int rows)
{
    m_settings = settings;
    const bool timing = settings.timingToStderr || !settings.timingLog.isEmpty();
    const bool separateInput = !settings.inputLog.isEmpty() && settings.inputLog != settings.outputLog;
    // Left to itself the format follows the logs: -O alone gives classic, -I or -B gives advanced,
    // since classic lines cannot name a direction.
    m_advanced = settings.format == RecorderSettings::AdvancedFormat
        || (settings.format == RecorderSettings::AutoFormat && !settings.inputLog.isEmpty());

    const QByteArray term = qgetenv("TERM");
    const QByteArray startTime =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
    if (timing) {
        m_headerLine = "vopty-run started on " + startTime + " [COMMAND=\"" + settings.command.toUtf8() + '"';
        if (!term.isEmpty())
            m_headerLine += " TERM=\"" + term + '"';
        m_headerLine += " COLUMNS=\"" + QByteArray::number(cols) + "\" LINES=\"" + QByteArray::number(rows) + "\"]\n";
    }

    if (!settings.outputLog.isEmpty() && !openLog(m_output, settings.outputLog, timing))
        return false;
    if (separateInput) {
        if (!openLog(m_input, settings.inputLog, timing))
            return false;
    } else if (!settings.inputLog.isEmpty()) {
        // Both directions go through one descriptor and so one file position, which keeps the
        // chunks in order; a second open would write over the first one's bytes. The copy comes
        // after openLog(), so the header is there once, and "shared" keeps closeAll() from closing
        // the descriptor twice.
        m_input = m_output;
        m_input.shared = true;
    }

    if (timing) {
        if (settings.timingToStderr) {
            m_timingFd = 2;
        } else {
            const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (settings.append ? O_APPEND : O_TRUNC);
            m_timingFd = ::open(settings.timingLog.constData(), flags, 0666);
            if (m_timingFd < 0) {
                warn(_("cannot open %s: %s"), settings.timingLog.constData(), strerror(errno));
                return false;
            }
        }
    }
    // Started after the files are open, so the time spent on opening them is in neither the delays
    // nor DURATION.
    m_clock.start();

    if (m_advanced && m_timingFd >= 0) {
        // The start time as script writes it: local time with its offset.
        const QDateTime now = QDateTime::currentDateTime();
        const int offsetSecs = now.offsetFromUtc();
        // The sign is taken apart from the digits: an offset of -12600 seconds gives "-", then 3
        // hours and 30 minutes, hence "-03:30".
        const QByteArray zone = (offsetSecs < 0 ? "-" : "+")
            + QByteArray::number(qAbs(offsetSecs) / 3600).rightJustified(2, '0') + ':'
            + QByteArray::number(qAbs(offsetSecs) % 3600 / 60).rightJustified(2, '0');
        QByteArray lines = "H 0.000000 START_TIME "
            + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() + zone + '\n';
        if (!term.isEmpty())
            lines += "H 0.000000 TERM " + term + '\n';
        lines += "H 0.000000 COLUMNS " + QByteArray::number(cols) + '\n';
        lines += "H 0.000000 LINES " + QByteArray::number(rows) + '\n';
        lines += "H 0.000000 COMMAND " + settings.command.toUtf8() + '\n';
        if (!settings.timingToStderr)
            lines += "H 0.000000 TIMING_LOG " + settings.timingLog + '\n';
        if (!settings.outputLog.isEmpty())
            lines += "H 0.000000 OUTPUT_LOG " + settings.outputLog + '\n';
        if (!settings.inputLog.isEmpty())
            lines += "H 0.000000 INPUT_LOG " + settings.inputLog + '\n';
        writeTiming(lines);
    }

    if (!settings.recording.isEmpty()) {
        VoAsciicastWriter::Header header;
        header.width = cols;
        header.height = rows;
        header.timestamp = QDateTime::currentSecsSinceEpoch();
        header.command = settings.command;
        if (!term.isEmpty())
            header.env.insert(QStringLiteral("TERM"), QString::fromLocal8Bit(term));
        const QByteArray shell = qgetenv("SHELL");
        if (!shell.isEmpty())
            header.env.insert(QStringLiteral("SHELL"), QString::fromLocal8Bit(shell));
        QString error;
        if (!m_cast.open(QString::fromLocal8Bit(settings.recording), header, &error)) {
            warn(_("cannot open %s: %s"), settings.recording.constData(), qPrintable(error));
            return false;
        }
        m_casting = true;
    }
    return true;
}

QByteArray Recorder::delay()
{
    const qint64 now = m_clock.nsecsElapsed();
    const QByteArray text = secondsText(now - m_lastNsecs);
    m_lastNsecs = now;
    return text;
}

void Recorder::writeTiming(const QByteArray &line)
{
    if (m_timingFd < 0)
        return;
    if (!writeAll(m_timingFd, line.constData(), line.size())) {
        warn(_("cannot write %s: %s"),
             m_settings.timingToStderr ? _("the timing") : m_settings.timingLog.constData(), strerror(errno));
        // Standard error belongs to the whole process, so it is left open; the -1 below stops
        // further entries in either case.
        if (m_timingFd != 2)
            ::close(m_timingFd);
        m_timingFd = -1;
    }
}

void Recorder::writeLog(Log &log, const char *data, qint64 size)
{
    // Past the limit the logs take nothing more, as with script.
    if (log.fd < 0 || m_limitExceeded)
        return;
    if (!writeAll(log.fd, data, size)) {
        warn(_("cannot write %s: %s"), log.path.constData(), strerror(errno));
        ::close(log.fd);
        log.fd = -1;
        // Both logs hold the same descriptor number here. Left in the other one, it could later
        // name an unrelated file.
        if (m_input.shared)
            m_input.fd = m_output.fd = -1;
        return;
    }
    // Both directions count towards one total, and the chunk that crosses the limit is still
    // written whole: with a limit of 1024 and 1000 bytes logged, a chunk of 100 brings it to 1100,
    // and the next is dropped.
    m_logged += size;
    if (m_settings.outputLimit > 0 && m_logged > m_settings.outputLimit)
        m_limitExceeded = true;
}

void Recorder::output(const char *data, qint64 size)
{
    if (m_finished || size <= 0)
        return;
    // 42 bytes after a quarter of a second give "0.250000 42" in classic and "O 0.250000 42" in
    // advanced format. Without an open log no entry is written and the mark stays where it was.
    if (m_output.fd >= 0 && m_timingFd >= 0)
        writeTiming((m_advanced ? "O " : "") + delay() + ' ' + QByteArray::number(size) + '\n');
    writeLog(m_output, data, size);
    // The bytes are wrapped, not copied. The recording does not depend on the logs, so it goes on
    // when they have failed or reached their limit.
    if (m_casting)
        m_cast.output(QByteArray::fromRawData(data, int(size)));
}

void Recorder::input(const char *data, qint64 size)
{
    if (m_finished || size <= 0)
        return;
    // No look at m_advanced is needed: check() refuses classic with an input log, and the
    // automatic choice is then advanced.
    if (m_input.fd >= 0 && m_timingFd >= 0)
        writeTiming("I " + delay() + ' ' + QByteArray::number(size) + '\n');
    writeLog(m_input, data, size);
    if (m_casting && m_settings.recordInput)
        m_cast.input(QByteArray::fromRawData(data, int(size)));
}

void Recorder::resize(int cols, int rows)
{
    if (m_finished)
        return;
    // Classic lines have no place for a size. Without a timing file writeTiming() drops the entry.
    if (m_advanced)
        writeTiming("S " + delay() + " SIGWINCH ROWS=" + QByteArray::number(rows) + " COLS="
                    + QByteArray::number(cols) + '\n');
    if (m_casting)
        m_cast.resize(cols, rows);
}

void Recorder::finish(int exitCode)
{
    if (m_finished)
        return;
    // Set first, so that whatever still arrives is ignored and a second call does nothing.
    m_finished = true;
    if (m_advanced) {
        // The whole time since the clock started, not a delay since the last entry.
        writeTiming("H 0.000000 DURATION " + secondsText(m_clock.nsecsElapsed()) + '\n');
        writeTiming("H 0.000000 EXIT_CODE " + QByteArray::number(exitCode) + '\n');
    }
    closeAll();
}

void Recorder::closeAll()
{
    if (m_casting) {
        m_cast.close();
        m_casting = false;
    }
    if (m_output.fd >= 0)
        ::close(m_output.fd);
    if (m_input.fd >= 0 && !m_input.shared)
        ::close(m_input.fd);
    // Resetting the descriptors lets the destructor call this again after finish() without closing
    // a number that has since been reused.
    m_output.fd = m_input.fd = -1;
    if (m_timingFd > 2)
        ::close(m_timingFd);
    m_timingFd = -1;
}
