// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The relay: the command on a terminal of its own, the caller's input to
// it, its output to the caller, the caller's terminal modes and size.

#ifndef VOPTYRUN_RELAY_H
#define VOPTYRUN_RELAY_H

#include <voptyprocess.h>

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <functional>

#include <termios.h>

class Recorder;
class QSocketNotifier;

struct RelaySettings
{
    enum EchoMode { EchoAuto, EchoAlways, EchoNever };

    QString program;
    QStringList arguments;
    bool inputClosed = false;
    EchoMode echo = EchoAuto;
    // --size; 0 when not given.
    int cols = 0;
    int rows = 0;
};

// Standard output without blocking and without changing its open file's
// flags, which the caller shares.
class Output
{
public:
    Output() = default;
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    void open();
    // As write(2); -1 with EAGAIN when the reader is not ready.
    ssize_t write(const char *data, size_t size);
    int pollFd() const { return fd; }

private:
    enum Kind { Own, Socket, Polled, Plain };
    Kind kind = Polled;
    int fd = 1;
};

class Relay : public QObject
{
public:
    Relay(const RelaySettings &settings, Recorder *recorder);
    ~Relay() override;

    // The size the command's terminal starts with: --size, else the
    // caller's terminal on standard input or output, else COLUMNS and
    // LINES, else 80x24.
    void initialSize(int *cols, int *rows) const;

    // Runs the command and the event loop; the tool's exit status.
    int run(int signalFd, const std::function<void(int)> &onSignal);

    // What the tool's own signals ask for.
    void windowChanged();
    void aboutToStop();
    void continued();
    void stopCommand(int signo, int exitCode);

private:
    enum SizeSource { FixedSize, CallerInput, CallerOutput, EnvironmentSize, DefaultSize };

    bool inForeground() const;
    void enterRawMode();
    void restoreCaller();
    void finish(int code);
    void readInput();
    void inputEnded();
    void tryEndOfInput();
    bool commandHasUnreadInput() const;
    void stopEndOfInput();
    void readTerminal();
    void deliver(const char *data, qint64 size);
    void flushOutput();
    void outputBroken();
    void copyWindowSize(bool announce);
    void checkDone();

    const RelaySettings settings;
    Recorder *const recorder;
    VoPtyProcess process;
    VoPtyDevice *const pty;
    Output output;

    QSocketNotifier *inputNotifier = nullptr;
    QSocketNotifier *outputNotifier = nullptr;
    QSocketNotifier *signalNotifier = nullptr;
    QTimer drainTimer;
    QTimer stopTimer;
    QTimer endOfInputTimer;

    SizeSource sizeSource = DefaultSize;
    int sizeFd = -1;
    int cols = 80;
    int rows = 24;

    bool inputIsTerminal = false;
    bool callerModeSaved = false;
    bool callerRaw = false;
    struct termios callerMode;

    bool inputWaitsForForeground = false;
    bool sentAny = false;
    char lastSent = '\n';
    // A copy of the terminal's slave, to see whether the command has read
    // what it was sent; held only while the end of input waits.
    int slaveCopy = -1;
    int endOfInputSent = 0;

    QByteArray pending;
    int pendingOffset = 0;
    bool outputGone = false;

    bool commandDone = false;
    bool terminalDone = false;
    bool finishing = false;
    int exitCode = 0;
    int overrideExitCode = -1;

    char buffer[64 * 1024];
};

#endif // VOPTYRUN_RELAY_H
