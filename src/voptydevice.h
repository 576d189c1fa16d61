// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYDEVICE_H
#define VOPTYDEVICE_H

#include "vopty.h"

#include <QtCore/QIODevice>

// Gives a pseudo-terminal master the QIODevice interface. Bytes wait in a read and a write queue
// held by the private object, which hangs off VoPty's d_ptr and whose handlers run from the event
// loop.
class VoPtyDevicePrivate;

class VOPTY_EXPORT VoPtyDevice : public QIODevice, public VoPty
{
    Q_OBJECT
public:
    explicit VoPtyDevice(QObject *parent = nullptr);
    ~VoPtyDevice() override;

    bool open(OpenMode mode) override;
    bool open(int fd, OpenMode mode);
    void close() override;

    bool isSequential() const override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool canReadLine() const override;

    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;

    // Kept in a flag of its own, apart from the read buffer limit: lifting the suspension does not
    // restart reading while that limit is reached or the input has ended.
    void setSuspended(bool suspended);
    bool isSuspended() const;

    void setReadBufferSize(qint64 size);
    qint64 readBufferSize() const;

Q_SIGNALS:
    void readEof();

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    qint64 readLineData(char *data, qint64 maxlen) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    Q_DISABLE_COPY(VoPtyDevice)
    Q_DECLARE_PRIVATE_D(VoPty::d_ptr, VoPtyDevice)
    Q_PRIVATE_SLOT(d_func(), bool _vo_canRead())
    Q_PRIVATE_SLOT(d_func(), bool _vo_canWrite())
};

#endif // VOPTYDEVICE_H
