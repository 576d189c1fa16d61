// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voterminal_p.h"
#include "voterminalkeys.h"
#include "voterminalscreen.h"

#include <voptydevice.h>
#include <voptyprocess.h>

#ifdef VOTERMINAL_HAVE_ASCIICAST
#include <voasciicast_p.h>
#endif

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMetaMethod>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <termios.h>
#include <unistd.h>

#ifndef VOTERMINAL_HAVE_ASCIICAST
class VoAsciicastWriter
{
};
#endif

static QString tr(const char *text)
{
    return QCoreApplication::translate("VoTerminal", text);
}

VoTerminalPrivate::VoTerminalPrivate(VoTerminal *q)
    : columns(80)
    , rows(24)
    , screenEnabled(true)
    , process(nullptr)
    , screen(nullptr)
    , ended(false)
    , asyncExpecting(false)
    , expectTimer(nullptr)
    , bytesRead(0)
    , rawOutput(nullptr)
    , rawInput(nullptr)
    , ownRaw(false)
    , q_ptr(q)
{
}

VoTerminalPrivate::~VoTerminalPrivate() = default;

bool VoTerminalPrivate::fail(const QString &message)
{
    errorString = message;
    return false;
}

bool VoTerminalPrivate::connectDevice(VoPtyDevice *dev)
{
    Q_Q(VoTerminal);
    if (device)
        return fail(tr("The terminal is already running"));
    if (!dev || !dev->isOpen() || dev->masterFd() < 0)
        return fail(tr("The device is not open"));
    device = dev;
    ended = false;
    QObject::connect(dev, &QIODevice::readyRead, q, [this] { readAvailable(); });
    QObject::connect(dev, &VoPtyDevice::readEof, q, [this] { onEof(); });
    QObject::connect(dev, &QObject::destroyed, q, [this] { onEof(); });
    return true;
}

void VoTerminalPrivate::createScreen()
{
    Q_Q(VoTerminal);
    if (!screenEnabled || screen)
        return;
    screen = new VoTerminalScreen(columns, rows, q);
    QObject::connect(screen, &VoTerminalScreen::output, q, [this](const QByteArray &answer) {
        // Answers to the program's queries: no one typed them.
        if (device && device->isOpen())
            device->write(answer);
    });
    // However the screen is resized, the program and the transcript follow.
    QObject::connect(screen, &VoTerminalScreen::resized, q, [this](int newColumns, int newRows) { sizeChanged(newColumns, newRows); });
}

void VoTerminalPrivate::sizeChanged(int newColumns, int newRows)
{
    columns = newColumns;
    rows = newRows;
    if (device && device->isOpen())
        device->setWinSize(rows, columns);
#ifdef VOTERMINAL_HAVE_ASCIICAST
    if (cast)
        cast->resize(columns, rows);
#endif
}

void VoTerminalPrivate::disconnectDevice()
{
    Q_Q(VoTerminal);
    if (device)
        QObject::disconnect(device, nullptr, q, nullptr);
}

void VoTerminalPrivate::readAvailable()
{
    if (!device)
        return;
    if (chunk.size() != 65536)
        chunk.resize(65536);
    const QPointer<VoTerminal> alive(q_func());
    for (;;) {
        const qint64 got = device->read(chunk.data(), chunk.size());
        if (got <= 0)
            break;
        deliver(chunk.constData(), got);
        if (!alive || !device)
            return;
    }
}

void VoTerminalPrivate::deliver(const char *data, qint64 size)
{
    Q_Q(VoTerminal);
    bytesRead += size;
    if (rawOutput)
        rawOutput->write(data, size);
#ifdef VOTERMINAL_HAVE_ASCIICAST
    if (cast)
        cast->output(QByteArray(data, int(size)));
#endif
    expect.append(data, size);
    const QPointer<VoTerminal> alive(q);
    if (screen) {
        screen->feed(data, size);
        if (!alive)
            return;
    }
    if (q->isSignalConnected(QMetaMethod::fromSignal(&VoTerminal::dataReceived))) {
        Q_EMIT q->dataReceived(QByteArray(data, int(size)));
        if (!alive)
            return;
    }
    if (asyncExpecting) {
        VoTerminalMatch match;
        const int index = expect.search(&match);
        if (index >= 0) {
            lastMatch = match;
            finishAsync(index);
        }
    }
}

void VoTerminalPrivate::onEof()
{
    Q_Q(VoTerminal);
    if (ended)
        return;
    ended = true;
    const QPointer<VoTerminal> alive(q);
    Q_EMIT q->readEof();
    if (!alive)
        return;
    if (asyncExpecting) {
        const int index = expect.indexOf(VoTerminalPattern::EndOfInput);
        VoTerminalMatch match;
        expect.takeRest(&match, true);
        match.index = index;
        lastMatch = match;
        if (index < 0)
            errorString = tr("The input ended before anything expected came");
        finishAsync(index >= 0 ? index : VoTerminal::ExpectEndOfInput);
    }
}

void VoTerminalPrivate::finishAsync(int result)
{
    Q_Q(VoTerminal);
    asyncExpecting = false;
    if (expectTimer)
        expectTimer->stop();
    Q_EMIT q->expectFinished(result);
}

VoTerminalPrivate::PumpResult VoTerminalPrivate::pump(const std::function<bool()> &done, const QDeadlineTimer &deadline)
{
    const QPointer<VoTerminal> alive(q_func());
    for (;;) {
        if (device && device->bytesAvailable() > 0)
            readAvailable();
        if (!alive)
            return Ended;
        if (done())
            return Done;
        if (ended || !device || !device->isOpen())
            return Ended;
        if (deadline.hasExpired())
            return TimedOut;
        const qint64 left = deadline.remainingTime();
        QElapsedTimer waited;
        waited.start();
        // The device's own wait: no event loop is needed, and its readyRead
        // (and readEof) reach readAvailable() as they would from one.
        if (!device->waitForReadyRead(left < 0 ? -1 : int(std::min<qint64>(left, INT_MAX)))) {
            if (!alive)
                return Ended;
            // A device that cannot wait now (reading paused by its owner)
            // must not turn this into a busy loop.
            if (!ended && waited.elapsed() < 1 && !deadline.hasExpired())
                QThread::msleep(1);
        }
    }
}

bool VoTerminalPrivate::checkPatterns(const VoTerminalPatternList &patterns)
{
    if (patterns.isEmpty())
        return fail(tr("No patterns to expect"));
    for (const VoTerminalPattern &pattern : patterns) {
        QString why;
        if (!pattern.isValid(&why))
            return fail(why);
    }
    if (!device)
        return fail(tr("The terminal is not running"));
    if (asyncExpecting)
        return fail(tr("An expectation is already running"));
    return true;
}

bool VoTerminalPrivate::write(const QByteArray &bytes)
{
    if (!device || !device->isOpen())
        return fail(tr("The terminal is not running"));
    if (bytes.isEmpty())
        return true;
    if (device->write(bytes) != bytes.size())
        return fail(device->errorString());
    if (rawInput)
        rawInput->write(bytes);
#ifdef VOTERMINAL_HAVE_ASCIICAST
    if (cast)
        cast->input(bytes);
#endif
    return true;
}

bool VoTerminalPrivate::waitOnScreen(const std::function<bool()> &done, int msecs, const QString &what,
                                     const std::function<QString()> &detail)
{
    if (!screen)
        return fail(tr("The terminal has no screen"));
    if (!device)
        return fail(tr("The terminal is not running"));
    const PumpResult result = pump(done, QDeadlineTimer(msecs < 0 ? -1 : msecs));
    if (result == Done)
        return true;
    QString message = result == TimedOut ? tr("Timed out after %1 ms waiting for %2").arg(msecs).arg(what)
                                         : tr("The program's output ended while waiting for %1").arg(what);
    message += QLatin1Char('\n');
    if (screen)
        message += detail ? detail() : screen->account();
    return fail(message);
}

/*!
    \class VoTerminal
    A program on a terminal, driven as a test or a tool drives it: what it
    writes can be expected (pexpect's way) and is parsed into a headless
    screen (VoTerminalScreen) that can be waited on; keys are sent by name
    for the modes the program set; both directions can be recorded. One
    reader serves the expectations, the screen and the transcript.

    Every wait here needs no event loop: it waits on the terminal's device
    as VoPtyDevice::waitForReadyRead() does. startExpect() is the form for
    an event loop.
    \ingroup voterminal
*/

/*!
    \enum VoTerminal::ExpectResult
    What expect() and expectFinished() give when no pattern of the list
    stands for the outcome; all are negative, so they never clash with a
    pattern's index.

    \var VoTerminal::ExpectFailed
    The expectation could not run: an invalid pattern, a terminal not
    running, or one already running; errorString() says which.
    \var VoTerminal::ExpectTimedOut
    The time passed without a match, and the list has no
    VoTerminalPattern::timeout().
    \var VoTerminal::ExpectEndOfInput
    The output ended without a match, and the list has no
    VoTerminalPattern::endOfInput().
*/

/*!
    \fn void VoTerminal::expectFinished(int result)
    Comes once when the expectation started by startExpect() ends, never
    from inside startExpect() itself: \a result is what expect() would
    have returned, and lastMatch() holds the outcome. cancelExpect() ends
    one without it.
*/

/*!
    \fn void VoTerminal::dataReceived(const QByteArray &bytes)
    Comes with each chunk of the program's output, \a bytes, after the
    screen and the expectations have taken it and before a running
    startExpect() is searched. Connecting to it costs a copy per read;
    without a connection none is made.
*/

/*!
    \fn void VoTerminal::readEof()
    Comes once when the program's output has ended (every copy of the
    terminal's other side is closed) and every byte of it was delivered;
    a running startExpect() then ends with the end of input.
*/

/*!
    Creates a terminal of 80 by 24 with a screen, not yet running: start()
    runs a program on it, attach() follows a terminal opened elsewhere.
*/
VoTerminal::VoTerminal(QObject *parent)
    : QObject(parent)
    , d_ptr(new VoTerminalPrivate(this))
{
}

VoTerminal::~VoTerminal()
{
    Q_D(VoTerminal);
    d->disconnectDevice();
    stopRecording();
    // The process goes first, while the record it might still signal into lives.
    delete d->process;
    d->process = nullptr;
}

/*!
    Sets the terminal's size to \a columns by \a rows (default 80 by 24):
    before start(), the size the program starts with; afterwards the
    terminal (so the program gets SIGWINCH), the screen and the transcript
    follow. Returns false, changing nothing, for a size below 1 or above
    10000.
*/
bool VoTerminal::setSize(int columns, int rows)
{
    Q_D(VoTerminal);
    if (columns < 1 || rows < 1 || columns > 10000 || rows > 10000)
        return d->fail(tr("Invalid terminal size %1x%2").arg(columns).arg(rows));
    if (columns == d->columns && rows == d->rows)
        return true;
    if (d->screen)
        d->screen->resize(columns, rows);   // its resized() does the rest
    else
        d->sizeChanged(columns, rows);
    return true;
}

/*!
    Returns the terminal's width in columns.
*/
int VoTerminal::columns() const
{
    return d_func()->columns;
}

/*!
    Returns the terminal's height in rows.
*/
int VoTerminal::rows() const
{
    return d_func()->rows;
}

/*!
    Chooses whether a headless screen follows the terminal (the default);
    takes effect at start() or attach(). Without one, keys are encoded for
    the normal modes and the screen waits fail.
*/
void VoTerminal::setScreenEnabled(bool enabled)
{
    d_func()->screenEnabled = enabled;
}

/*!
    Returns whether a screen follows the terminal once it runs; see
    setScreenEnabled().
*/
bool VoTerminal::isScreenEnabled() const
{
    return d_func()->screenEnabled;
}

/*!
    Starts \a program with \a arguments on a new terminal and waits until it
    runs. Returns false when it cannot be started, with the reason in
    errorString(); process() tells which error it was.
*/
bool VoTerminal::start(const QString &program, const QStringList &arguments)
{
    Q_D(VoTerminal);
    if (d->device)
        return d->fail(tr("The terminal is already running"));
    if (!d->process) {
        d->process = new VoPtyProcess(this);
        d->process->setPtyChannels(VoPtyProcess::AllChannels);
    }
    VoPtyDevice *pty = d->process->pty();
    if (!pty || !pty->isOpen())
        return d->fail(tr("Cannot open a terminal"));
    pty->setWinSize(d->rows, d->columns);
    if (!d->connectDevice(pty))
        return false;
    d->process->setProgram(program, arguments);
    d->process->start();
    // Made while the child loads its program; nothing is read before the
    // start is over.
    d->createScreen();
    if (!d->process->waitForStarted(30000)) {
        d->errorString = d->process->errorString();
        d->disconnectDevice();
        d->device = nullptr;
        return false;
    }
    // The child has its copies: with ours closed, the end of its output
    // (and its descendants') is the end of the terminal's input.
    pty->closeSlave();
    return true;
}

/*!
    Follows \a device, an open terminal that another part of the program
    (or another process) runs a program on. The terminal takes over its
    reading. The screen takes the device's size when it has one. Returns
    false for a closed device.
*/
bool VoTerminal::attach(VoPtyDevice *device)
{
    Q_D(VoTerminal);
    int lines = 0, cols = 0;
    if (device && device->isOpen() && device->getWinSize(&lines, &cols) && lines > 0 && cols > 0) {
        d->columns = cols;
        d->rows = lines;
    }
    if (!d->connectDevice(device))
        return false;
    d->createScreen();
    if (device->bytesAvailable() > 0)
        d->readAvailable();
    return true;
}

/*!
    Returns the process start() made, or nullptr.
*/
VoPtyProcess *VoTerminal::process() const
{
    return d_func()->process;
}

/*!
    Returns the terminal's device (the process's, or the one attached), or
    nullptr before start() or attach(). Read it only through this object:
    it is this object that reads the device.
*/
VoPtyDevice *VoTerminal::device() const
{
    return d_func()->device;
}

/*!
    Returns the headless screen, or nullptr when it is switched off or the
    terminal has not started.
*/
VoTerminalScreen *VoTerminal::screen() const
{
    return d_func()->screen;
}

/*!
    Returns true once the program's output has ended (every copy of the
    terminal's other side is closed) and all of it has been read.
*/
bool VoTerminal::atEnd() const
{
    return d_func()->ended;
}

/*!
    Reads the program's output until it ends, then waits for the process
    started by start() to finish, at most \a msecs in all. Returns false on
    time-out or without a process.
*/
bool VoTerminal::waitForFinished(int msecs)
{
    Q_D(VoTerminal);
    if (!d->process)
        return d->fail(tr("No process was started"));
    const QDeadlineTimer deadline(msecs < 0 ? -1 : msecs);
    // Reading on, or a program with a full terminal would never end.
    if (d->device && !d->ended && d->pump([] { return false; }, deadline) == VoTerminalPrivate::TimedOut)
        return d->fail(tr("Timed out after %1 ms waiting for the program to end").arg(msecs));
    if (d->process->state() == QProcess::NotRunning)
        return true;
    const qint64 left = deadline.remainingTime();
    if (!d->process->waitForFinished(left < 0 ? -1 : int(left)))
        return d->fail(tr("Timed out after %1 ms waiting for the program to end").arg(msecs));
    return true;
}

/*!
    Hangs the terminal up: the program gets SIGHUP as from a closed window.
    An attached device is closed.
*/
void VoTerminal::hangUp()
{
    Q_D(VoTerminal);
    if (d->process)
        d->process->hangUp();
    else if (d->device)
        d->device->close();
}

/*!
    Limits how far back before the newest bytes a regular expression is
    tried (default 64 KiB; 0: the whole buffer), as pexpect's
    searchwindowsize does. A pattern that could match more with more bytes
    starts where it last partly matched, so that time stays linear in the
    output.
*/
void VoTerminal::setSearchWindowSize(qint64 bytes)
{
    d_func()->expect.searchWindow = std::max<qint64>(bytes, 0);
}

/*!
    Returns the search window in bytes; see setSearchWindowSize().
*/
qint64 VoTerminal::searchWindowSize() const
{
    return d_func()->expect.searchWindow;
}

/*!
    Limits what is kept of the output since the last match (default 1 MiB):
    beyond it the oldest bytes are dropped, so a program that floods costs
    bounded memory. A match's VoTerminalMatch::before then begins after the
    dropped bytes, whose number is VoTerminalMatch::droppedBefore.
*/
void VoTerminal::setBufferLimit(qint64 bytes)
{
    d_func()->expect.bufferLimit = std::max<qint64>(bytes, 1);
}

/*!
    Returns the limit on what is kept, in bytes; see setBufferLimit().
*/
qint64 VoTerminal::bufferLimit() const
{
    return d_func()->expect.bufferLimit;
}

/*!
    Returns the output kept since the last match.
*/
QByteArray VoTerminal::buffer() const
{
    return d_func()->expect.buffer;
}

/*!
    Returns how many bytes the program has written in all.
*/
qint64 VoTerminal::bytesRead() const
{
    return d_func()->bytesRead;
}

/*!
    Waits at most \a msecs for one of \a patterns in the program's output,
    with pexpect's semantics: the earliest match in what has arrived wins,
    and among patterns matching at the same place the first in the list;
    the text before it and the match (with its captures) are in
    lastMatch(), and what follows stays for the next expectation. A pattern
    that could match more with more bytes (<tt>\\d+</tt>, <tt>a.*b</tt>) matches
    what has arrived.

    Returns the index of the pattern; for the end of input or the time-out
    the index of VoTerminalPattern::endOfInput() or
    VoTerminalPattern::timeout() when the list has one, or else
    ExpectEndOfInput or ExpectTimedOut (lastMatch().before then holds what
    was kept; the end of input consumes it, a time-out does not); and
    ExpectFailed for an invalid pattern or a terminal not running, with the
    reason in errorString(). Needs no event loop.
*/
int VoTerminal::expect(const VoTerminalPatternList &patterns, int msecs)
{
    Q_D(VoTerminal);
    if (!d->checkPatterns(patterns))
        return ExpectFailed;
    d->expect.setPatterns(patterns);
    VoTerminalMatch match;
    int index = -1;
    const VoTerminalPrivate::PumpResult result = d->pump(
        [d, &match, &index] {
            index = d->expect.search(&match);
            return index >= 0;
        },
        QDeadlineTimer(msecs < 0 ? -1 : msecs));
    if (result == VoTerminalPrivate::Done) {
        d->lastMatch = match;
        return index;
    }
    const bool end = result == VoTerminalPrivate::Ended;
    const int special = d->expect.indexOf(end ? VoTerminalPattern::EndOfInput : VoTerminalPattern::Timeout);
    d->expect.takeRest(&match, end);
    match.index = special;
    d->lastMatch = match;
    if (special >= 0)
        return special;
    d->errorString = end ? tr("The input ended before anything expected came")
                         : tr("Timed out after %1 ms waiting for the output expected").arg(msecs);
    return end ? ExpectEndOfInput : ExpectTimedOut;
}

/*!
    \overload
*/
int VoTerminal::expect(const VoTerminalPattern &pattern, int msecs)
{
    return expect(VoTerminalPatternList{pattern}, msecs);
}

/*!
    Starts an expectation of \a patterns that runs in the event loop and
    ends with expectFinished() (the same results as expect()), at most
    \a msecs later (-1: no limit). Returns false, with the reason in
    errorString(), for invalid patterns, a terminal not running or an
    expectation already running.
*/
bool VoTerminal::startExpect(const VoTerminalPatternList &patterns, int msecs)
{
    Q_D(VoTerminal);
    if (!d->checkPatterns(patterns))
        return false;
    d->expect.setPatterns(patterns);
    d->asyncExpecting = true;
    if (!d->expectTimer) {
        d->expectTimer = new QTimer(this);
        d->expectTimer->setSingleShot(true);
        connect(d->expectTimer, &QTimer::timeout, this, [d] {
            if (!d->asyncExpecting)
                return;
            const int index = d->expect.indexOf(VoTerminalPattern::Timeout);
            VoTerminalMatch match;
            d->expect.takeRest(&match, false);
            match.index = index;
            d->lastMatch = match;
            if (index < 0)
                d->errorString = tr("Timed out waiting for the output expected");
            d->finishAsync(index >= 0 ? index : ExpectTimedOut);
        });
    }
    if (msecs >= 0)
        d->expectTimer->start(msecs);
    // What has arrived already is searched from the event loop, so that the
    // signal never comes from inside this call.
    QTimer::singleShot(0, this, [d] {
        if (!d->asyncExpecting)
            return;
        VoTerminalMatch match;
        const int index = d->expect.search(&match);
        if (index >= 0) {
            d->lastMatch = match;
            d->finishAsync(index);
        } else if (d->ended) {
            d->ended = false;
            d->onEof();
        }
    });
    return true;
}

/*!
    Returns true while an expectation started by startExpect() runs.
*/
bool VoTerminal::isExpecting() const
{
    return d_func()->asyncExpecting;
}

/*!
    Ends a running startExpect() without a signal.
*/
void VoTerminal::cancelExpect()
{
    Q_D(VoTerminal);
    d->asyncExpecting = false;
    if (d->expectTimer)
        d->expectTimer->stop();
}

/*!
    Returns the outcome of the last expectation.
*/
VoTerminalMatch VoTerminal::lastMatch() const
{
    return d_func()->lastMatch;
}

/*!
    Writes \a bytes to the program as they are. Returns false when the
    terminal is not running or refuses them.
*/
bool VoTerminal::send(const QByteArray &bytes)
{
    return d_func()->write(bytes);
}

/*!
    Writes \a text to the program as UTF-8.
*/
bool VoTerminal::sendText(const QString &text)
{
    return d_func()->write(text.toUtf8());
}

/*!
    Writes \a text and the line end a terminal's Enter key sends (a carriage
    return, which the terminal's line discipline hands on as a line feed
    while ICRNL is set, its default).
*/
bool VoTerminal::sendLine(const QString &text)
{
    return d_func()->write(text.toUtf8() + '\r');
}

/*!
    Writes the control character of \a key as Ctrl with that key sends it
    (\c 'c' gives 0x03, \c '[' ESC, \c '?' DEL). Returns false for a key
    that has none.
*/
bool VoTerminal::sendControl(char key)
{
    Q_D(VoTerminal);
    QByteArray bytes;
    QString why;
    if (!VoTerminalKeys::encodeKey(QStringLiteral("C-") + QLatin1Char(key), VoTerminalKeys::Modes(), &bytes, &why))
        return d->fail(why);
    // Ctrl with a key that has no control character sends the key itself,
    // as xterm does: that is not a control character.
    if (bytes.size() != 1 || (uchar(bytes.at(0)) >= 0x20 && bytes.at(0) != '\x7f'))
        return d->fail(tr("No control character for the key \"%1\"").arg(QLatin1Char(key)));
    return d->write(bytes);
}

/*!
    Writes the terminal's end-of-file character (VEOF, usually Ctrl-D),
    which ends a read of a program in canonical mode.
*/
bool VoTerminal::sendEof()
{
    Q_D(VoTerminal);
    if (!d->device)
        return d->fail(tr("The terminal is not running"));
    struct termios attrs;
    if (!d->device->tcGetAttr(&attrs))
        return d->fail(tr("Cannot read the terminal's settings"));
    if (attrs.c_cc[VEOF] == _POSIX_VDISABLE)
        return d->fail(tr("The terminal has no end-of-file character"));
    return d->write(QByteArray(1, char(attrs.c_cc[VEOF])));
}

/*!
    Writes the keys named in \a names, separated by spaces, as xterm sends
    them for the modes the program set on the screen (the normal modes
    without one); see VoTerminalKeys::encodeKey() for the names. Returns
    false, sending nothing, for an unknown name.
*/
bool VoTerminal::sendKeys(const QString &names)
{
    Q_D(VoTerminal);
    QByteArray bytes;
    QString why;
    const VoTerminalKeys::Modes modes = d->screen ? d->screen->keyModes() : VoTerminalKeys::Modes();
    if (!VoTerminalKeys::encode(names, modes, &bytes, &why))
        return d->fail(why);
    return d->write(bytes);
}

/*!
    Writes \a text as a paste: bracketed when the program asked for it.
*/
bool VoTerminal::paste(const QString &text)
{
    Q_D(VoTerminal);
    const VoTerminalKeys::Modes modes = d->screen ? d->screen->keyModes() : VoTerminalKeys::Modes();
    return d->write(VoTerminalKeys::paste(text, modes));
}

static QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

static QString areaText(VoTerminalScreen *screen, const QRect &area)
{
    return area.isNull() ? screen->lines().join(QLatin1Char('\n')) : screen->text(area);
}

static QString areaName(const QRect &area)
{
    if (area.isNull())
        return QString();
    return QStringLiteral(" in columns %1-%2, rows %3-%4")
        .arg(area.left())
        .arg(area.right())
        .arg(area.top())
        .arg(area.bottom());
}

/*!
    Waits at most \a msecs for \a text on the screen, anywhere or inside
    \a area (columns and rows), within one row. Returns false on time-out or
    when the output ends first, with errorString() giving the reason and the
    screen with its row numbers.
*/
bool VoTerminal::waitForText(const QString &text, int msecs, const QRect &area)
{
    Q_D(VoTerminal);
    return d->waitOnScreen([d, &text, &area] { return areaText(d->screen, area).contains(text); }, msecs,
                           tr("the text %1%2").arg(quoted(text), areaName(area)));
}

/*!
    \overload
    Waits for a match of \a expression, tried on each row's text.
*/
bool VoTerminal::waitForText(const QRegularExpression &expression, int msecs, const QRect &area)
{
    Q_D(VoTerminal);
    QString why;
    if (!VoTerminalPattern(expression).isValid(&why))
        return d->fail(why);
    return d->waitOnScreen(
        [d, &expression, &area] {
            const QStringList rows = areaText(d->screen, area).split(QLatin1Char('\n'));
            for (const QString &row : rows) {
                if (expression.match(row).hasMatch())
                    return true;
            }
            return false;
        },
        msecs, tr("a match of /%1/%2").arg(expression.pattern(), areaName(area)));
}

/*!
    Waits at most \a msecs for \a expression to match the text of \a row.
*/
bool VoTerminal::waitForRow(int row, const QRegularExpression &expression, int msecs)
{
    Q_D(VoTerminal);
    if (row < 0 || row >= d->rows)
        return d->fail(tr("No row %1 on a screen of %2 rows").arg(row).arg(d->rows));
    return waitForText(expression, msecs, QRect(0, row, d->columns, 1));
}

/*!
    Waits at most \a msecs for the screen to read \a lines: row by row,
    trailing blanks dropped, rows past the list empty. On failure
    errorString() holds a line diff (\c - expected, \c + on the screen).
*/
bool VoTerminal::waitForScreen(const QStringList &lines, int msecs)
{
    Q_D(VoTerminal);
    auto same = [d, &lines] {
        const QStringList now = d->screen->lines();
        for (int row = 0; row < now.size(); ++row) {
            if (now.at(row) != (row < lines.size() ? lines.at(row) : QString()))
                return false;
        }
        return lines.size() <= now.size();
    };
    auto diff = [d, &lines] {
        const QStringList now = d->screen->lines();
        QString out = d->screen->account();
        out += tr("Differences (- expected, + on the screen):\n");
        for (int row = 0; row < std::max(int(now.size()), int(lines.size())); ++row) {
            const QString want = row < lines.size() ? lines.at(row) : QString();
            const QString have = row < now.size() ? now.at(row) : QString();
            if (want == have)
                continue;
            out += QStringLiteral("-%1|%2\n+%1|%3\n").arg(row, 2).arg(want, have);
        }
        return out;
    };
    return d->waitOnScreen(same, msecs, tr("the screen expected"), diff);
}

/*!
    Waits at most \a msecs for the screen to stay unchanged for
    \a quietMsecs. Returns true at once when the output has ended.
*/
bool VoTerminal::waitForQuiet(int quietMsecs, int msecs)
{
    Q_D(VoTerminal);
    if (!d->device)
        return d->fail(tr("The terminal is not running"));
    auto changes = [d] { return d->screen ? d->screen->changeCount() : quint64(d->bytesRead); };
    quint64 last = changes();
    QElapsedTimer since;
    since.start();
    const QDeadlineTimer deadline(msecs < 0 ? -1 : msecs);
    for (;;) {
        const qint64 quietLeft = quietMsecs - since.elapsed();
        if (quietLeft <= 0 || d->ended)
            return true;
        if (deadline.hasExpired()) {
            QString message = tr("Timed out after %1 ms waiting for the screen to stay unchanged for %2 ms")
                                  .arg(msecs)
                                  .arg(quietMsecs);
            if (d->screen)
                message += QLatin1Char('\n') + d->screen->account();
            return d->fail(message);
        }
        const qint64 left = deadline.remainingTime();
        const QDeadlineTimer step(left < 0 ? quietLeft : std::min(left, quietLeft));
        d->pump([&] { return changes() != last; }, step);
        if (changes() != last) {
            last = changes();
            since.restart();
        }
    }
}

/*!
    Waits at most \a msecs for the cursor to stand at \a position (column,
    row).
*/
bool VoTerminal::waitForCursor(const QPoint &position, int msecs)
{
    Q_D(VoTerminal);
    return d->waitOnScreen([d, position] { return d->screen->cursorPosition() == position; }, msecs,
                           tr("the cursor at column %1, row %2").arg(position.x()).arg(position.y()));
}

#ifdef VOTERMINAL_HAVE_ASCIICAST
namespace {

VoAsciicastWriter::Header castHeader(int columns, int rows, const QString &title)
{
    VoAsciicastWriter::Header header;
    header.width = columns;
    header.height = rows;
    header.title = title;
    return header;
}

} // namespace
#endif

/*!
    Records both directions from now on as an asciicast v2 file at \a path
    (asciinema's format; \a title in its header). Returns false when the
    file cannot be written or this build has no asciicast writer.
*/
bool VoTerminal::recordAsciicast(const QString &path, const QString &title)
{
    Q_D(VoTerminal);
#ifdef VOTERMINAL_HAVE_ASCIICAST
    auto writer = std::make_unique<VoAsciicastWriter>();
    VoAsciicastWriter::Header header = castHeader(d->columns, d->rows, title);
    if (d->process)
        header.command = (QStringList{d->process->program()} + d->process->arguments()).join(QLatin1Char(' '));
    QString why;
    if (!writer->open(path, header, &why))
        return d->fail(why);
    d->cast = std::move(writer);
    return true;
#else
    Q_UNUSED(path);
    Q_UNUSED(title);
    return d->fail(tr("This build has no asciicast writer"));
#endif
}

/*!
    \overload
    Writes the recording to \a device, which must be open for writing and
    outlive the recording.
*/
bool VoTerminal::recordAsciicast(QIODevice *device, const QString &title)
{
    Q_D(VoTerminal);
#ifdef VOTERMINAL_HAVE_ASCIICAST
    auto writer = std::make_unique<VoAsciicastWriter>();
    QString why;
    if (!writer->open(device, castHeader(d->columns, d->rows, title), &why))
        return d->fail(why);
    d->cast = std::move(writer);
    return true;
#else
    Q_UNUSED(device);
    Q_UNUSED(title);
    return d->fail(tr("This build has no asciicast writer"));
#endif
}

/*!
    Records the program's output from now on, byte for byte, to the file
    \a outputPath, and what is sent to it to \a inputPath when given (the
    logs of script(1)'s --log-out and --log-in).
*/
bool VoTerminal::recordRaw(const QString &outputPath, const QString &inputPath)
{
    Q_D(VoTerminal);
    auto out = std::make_unique<QFile>(outputPath);
    if (!out->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return d->fail(tr("Cannot write %1: %2").arg(outputPath, out->errorString()));
    std::unique_ptr<QFile> in;
    if (!inputPath.isEmpty()) {
        in = std::make_unique<QFile>(inputPath);
        if (!in->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            return d->fail(tr("Cannot write %1: %2").arg(inputPath, in->errorString()));
    }
    if (d->ownRaw) {
        delete d->rawOutput;
        delete d->rawInput;
    }
    d->rawOutput = out.release();
    d->rawInput = in.release();
    d->ownRaw = true;
    return true;
}

/*!
    \overload
    Writes to devices the caller owns and keeps open while recording.
*/
bool VoTerminal::recordRaw(QIODevice *output, QIODevice *input)
{
    Q_D(VoTerminal);
    if (!output || !output->isWritable() || (input && !input->isWritable()))
        return d->fail(tr("The log device is not open for writing"));
    if (d->ownRaw) {
        delete d->rawOutput;
        delete d->rawInput;
    }
    d->rawOutput = output;
    d->rawInput = input;
    d->ownRaw = false;
    return true;
}

/*!
    Adds a marker with \a label to the asciicast recording.
*/
bool VoTerminal::addMarker(const QString &label)
{
    Q_D(VoTerminal);
#ifdef VOTERMINAL_HAVE_ASCIICAST
    if (!d->cast)
        return d->fail(tr("Nothing is being recorded as asciicast"));
    d->cast->marker(label);
    return true;
#else
    Q_UNUSED(label);
    return d->fail(tr("This build has no asciicast writer"));
#endif
}

/*!
    Ends every recording; the files are complete afterwards.
*/
void VoTerminal::stopRecording()
{
    Q_D(VoTerminal);
#ifdef VOTERMINAL_HAVE_ASCIICAST
    if (d->cast)
        d->cast->close();
#endif
    d->cast.reset();
    if (d->ownRaw) {
        delete d->rawOutput;
        delete d->rawInput;
    }
    d->rawOutput = nullptr;
    d->rawInput = nullptr;
    d->ownRaw = false;
}

/*!
    Returns the reason of the last failure; for a failed screen wait, with
    an account of the screen.
*/
QString VoTerminal::errorString() const
{
    return d_func()->errorString;
}
