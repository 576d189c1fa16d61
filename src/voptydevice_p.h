// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYDEVICE_P_H
#define VOPTYDEVICE_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API. It exists for voptydevice.cpp,
// voptyprocess.cpp and the autotests, and may change without notice.
//

#include "vopty_p.h"
#include "voptydevice.h"
#include "voptypoller_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QVector>

QT_BEGIN_NAMESPACE
class QTimer;
QT_END_NAMESPACE

class VoRingBuffer
{
public:
    enum { ChunkSize = 4096 };

    VoRingBuffer();

    void clear();
    bool isEmpty() const { return buffers.size() == 1 && tail == 0; }
    int size() const { return totalSize; }
    int readSize() const;
    const char *readPointer() const { return buffers.constFirst().constData() + head; }

    void free(int bytes);
    // reserve() and write() leave the queue as it was when an allocation
    // fails (std::bad_alloc); the device catches that.
    char *reserve(int bytes);
    void unreserve(int bytes);
    void write(const char *data, int len);

    int indexAfter(char c, int maxLength) const;
    int lineSize(int maxLength) const { return indexAfter('\n', maxLength); }
    bool canReadLine() const { return lineSize(0x7fffffff) != -1; }

    int read(char *data, int maxLength);
    int readLine(char *data, int maxLength);

    // For the autotests, which check the chunk shapes the queue promises.
    int chunkCount() const { return buffers.size(); }
    int chunkLength(int i) const { return buffers.at(i).size(); }
    int headPosition() const { return head; }
    int tailPosition() const { return tail; }
    // Room left in the last chunk, where the next reservation that fits goes.
    int roomInLastChunk() const { return int(buffers.constLast().size()) - tail; }
    // Every byte the queue holds allocated, its chunk list included.
    qint64 allocatedSize() const;

private:
    Q_DISABLE_COPY(VoRingBuffer)

    void giveBackMemory();

    // Where the queued bytes of chunk i end: the last chunk is filled up to
    // tail, every other one to its end. int(): a qsizetype on Qt 6.
    int queuedEnd(int i) const { return i == buffers.size() - 1 ? tail : int(buffers.at(i).size()); }

    QVector<QByteArray> buffers;
    int head;
    int tail;
    int totalSize;
};

class VoPtyDevicePrivate : public VoPtyPrivate
{
public:
    Q_DECLARE_PUBLIC(VoPtyDevice)

    explicit VoPtyDevicePrivate(VoPty *parent);
    ~VoPtyDevicePrivate() override;

    void finishOpen(QIODevice::OpenMode mode);

    bool _vo_canRead();
    bool _vo_canWrite();
    bool doWait(int msecs, bool reading);

    // The handlers proper. The slots above answer only "did bytes move";
    // the waits also need to tell "not now" from "ended" and "failed".
    // Gone: a slot deleted the device; nothing of it may be touched.
    enum class ReadResult { Data, NothingNow, End, Failed, Gone };
    enum class WriteResult { Written, NothingNow, Idle, Failed, Gone };
    ReadResult handleRead();
    WriteResult handleWrite();
    bool announceWritten(qint64 more);
    void watchHangUp();
    bool readLimitReached() const;
    void updateReadNotifier();
    void readTaken();

    bool emittedReadyRead;
    bool emittedBytesWritten;
    // What the event loop watches of the master; the two sides are null
    // while the device is closed.
    VoPtyMasterWatch *watch;
    VoPtyWatchSide *readNotifier;
    VoPtyWatchSide *writeNotifier;
    // Runs the write handler on the event loop's next pass after a write to
    // an idle queue (see writeData()).
    QTimer *writeKick;
    // Bytes writeData() handed to the terminal itself, for the next
    // bytesWritten(), which comes from the event loop.
    qint64 writtenUnannounced;
    VoRingBuffer readBuffer;
    VoRingBuffer writeBuffer;
    bool hangUpWatch;
    qint64 readBufferMaxSize;
    // Why the read notifier is off; it is on when none holds, nor
    // readLimitReached(). The caller's suspension and the limit are kept
    // apart so that the one cannot lift the other.
    bool readable;          // opened for reading
    bool callerSuspended;   // setSuspended(true)
    bool readStopped;       // end of input, a full queue or a failed allocation
};

#endif // VOPTYDEVICE_P_H
