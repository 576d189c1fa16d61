// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINAL_P_H
#define VOTERMINAL_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvoterminal API. It exists for
// voterminal.cpp and the autotests, and may change without notice.
//

#include "voterminal.h"
#include "voterminalexpect_p.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QPointer>

#include <functional>
#include <memory>

// Holds the state behind VoTerminal: the device, the screen, the stream buffer and the recording
// targets. Synchronous waiting is expressed as a condition and a deadline given to pump(), whose
// result tells a met condition from a time-out and from the end; an asynchronous expectation has
// its own flag and timer.
class QTimer;
class VoAsciicastWriter;

class VoTerminalPrivate
{
public:
    Q_DECLARE_PUBLIC(VoTerminal)

    explicit VoTerminalPrivate(VoTerminal *q);
    // Must be defined where VoAsciicastWriter is complete, since unique_ptr deletes cast there.
    ~VoTerminalPrivate();

    enum PumpResult { Done, TimedOut, Ended };

    bool connectDevice(VoPtyDevice *device);
    void createScreen();
    void sizeChanged(int newColumns, int newRows);
    void disconnectDevice();
    void readAvailable();
    void deliver(const char *data, qint64 size);
    void onEof();
    void finishAsync(int result);
    PumpResult pump(const std::function<bool()> &done, const QDeadlineTimer &deadline);
    bool checkPatterns(const VoTerminalPatternList &patterns);
    // The default detail is an empty function, which throws when called, so test it first.
    bool waitOnScreen(const std::function<bool()> &done, int msecs, const QString &what,
                      const std::function<QString()> &detail = std::function<QString()>());
    bool write(const QByteArray &bytes);
    bool fail(const QString &message);

    int columns;
    int rows;
    bool screenEnabled;
    VoPtyProcess *process;
    // Becomes null when the device is destroyed; the raw pointers beside it do not.
    QPointer<VoPtyDevice> device;
    VoTerminalScreen *screen;
    // Positions in it are stream offsets: with bufferStart at 500, offset 700 is buffer index 200.
    VoTerminalExpect expect;
    bool ended;
    bool asyncExpecting;
    QTimer *expectTimer;
    VoTerminalMatch lastMatch;
    QString errorString;
    qint64 bytesRead;
    QByteArray chunk;
    QIODevice *rawOutput;
    QIODevice *rawInput;
    bool ownRaw;
    std::unique_ptr<VoAsciicastWriter> cast;
    VoTerminal *q_ptr;
};

#endif // VOTERMINAL_P_H
