// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINAL_H
#define VOTERMINAL_H

#include "voterminal_export.h"
#include "voterminalpattern.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

// Drives one terminal session. A program is started or a device attached, its output is awaited
// either as a byte stream through expect() or as a drawn screen through the waitFor calls, and
// input goes back through the send calls. Stream matching rests on VoTerminalExpect, which
// consumes what it matches, so each expectation sees only what follows the previous match.
class QIODevice;
class VoPtyDevice;
class VoPtyProcess;
class VoTerminalScreen;
class VoTerminalPrivate;

class VOTERMINAL_EXPORT VoTerminal : public QObject
{
    Q_OBJECT
public:
    // Negative, so that no code collides with a pattern index, which counts from 0. The -1 of
    // VoTerminalExpect::search() means only that nothing has matched yet, although it equals
    // ExpectFailed.
    enum ExpectResult { ExpectFailed = -1, ExpectTimedOut = -2, ExpectEndOfInput = -3 };
    Q_ENUM(ExpectResult)

    explicit VoTerminal(QObject *parent = nullptr);
    // Needs a body where VoTerminalPrivate is complete, because QScopedPointer deletes it there
    // and this header only forward declares it.
    ~VoTerminal() override;

    bool setSize(int columns, int rows);
    int columns() const;
    int rows() const;
    void setScreenEnabled(bool enabled);
    bool isScreenEnabled() const;

    bool start(const QString &program, const QStringList &arguments = QStringList());
    bool attach(VoPtyDevice *device);
    VoPtyProcess *process() const;
    VoPtyDevice *device() const;
    VoTerminalScreen *screen() const;
    bool atEnd() const;
    bool waitForFinished(int msecs = 30000);
    void hangUp();

    // In VoTerminalExpect the window reaches back from where the last search ended: with 65536
    // bytes and an end at 100000, no search starts before 34464. Zero or less sets no such bound.
    void setSearchWindowSize(qint64 bytes);
    qint64 searchWindowSize() const;
    // VoTerminalExpect cuts to half the limit once it is exceeded: with 1048576, a buffer of
    // 1048577 bytes loses its oldest 524289.
    void setBufferLimit(qint64 bytes);
    qint64 bufferLimit() const;
    QByteArray buffer() const;
    qint64 bytesRead() const;

    int expect(const VoTerminalPatternList &patterns, int msecs = 30000);
    int expect(const VoTerminalPattern &pattern, int msecs = 30000);
    bool startExpect(const VoTerminalPatternList &patterns, int msecs = 30000);
    bool isExpecting() const;
    void cancelExpect();
    VoTerminalMatch lastMatch() const;

    bool send(const QByteArray &bytes);
    bool sendText(const QString &text);
    bool sendLine(const QString &text = QString());
    bool sendControl(char key);
    bool sendEof();
    bool sendKeys(const QString &names);
    bool paste(const QString &text);

    bool waitForText(const QString &text, int msecs = 30000, const QRect &area = QRect());
    bool waitForText(const QRegularExpression &expression, int msecs = 30000, const QRect &area = QRect());
    bool waitForRow(int row, const QRegularExpression &expression, int msecs = 30000);
    bool waitForScreen(const QStringList &lines, int msecs = 30000);
    bool waitForQuiet(int quietMsecs, int msecs = 30000);
    bool waitForCursor(const QPoint &position, int msecs = 30000);

    bool recordAsciicast(const QString &path, const QString &title = QString());
    bool recordAsciicast(QIODevice *device, const QString &title = QString());
    bool recordRaw(const QString &outputPath, const QString &inputPath = QString());
    bool recordRaw(QIODevice *output, QIODevice *input = nullptr);
    bool addMarker(const QString &label);
    void stopRecording();

    QString errorString() const;

Q_SIGNALS:
    void expectFinished(int result);
    void dataReceived(const QByteArray &bytes);
    void readEof();

private:
    Q_DISABLE_COPY(VoTerminal)
    Q_DECLARE_PRIVATE(VoTerminal)
    const QScopedPointer<VoTerminalPrivate> d_ptr;
};

#endif // VOTERMINAL_H
