// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYPROCESS_H
#define VOPTYPROCESS_H

#include "vopty_export.h"

#include "voprocess.h"

#include <QtCore/QList>
#include <QtCore/QScopedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

class VoPtyDevice;
class VoPtyProcessPrivate;

class VOPTY_EXPORT VoPtyProcess : public VoProcess
{
    Q_OBJECT
public:
    enum PtyChannelFlag {
        NoChannels = 0,
        StdinChannel = 1,
        StdoutChannel = 2,
        StderrChannel = 4,
        AllOutputChannels = 6,
        AllChannels = 7
    };
    Q_DECLARE_FLAGS(PtyChannels, PtyChannelFlag)

    explicit VoPtyProcess(QObject *parent = nullptr);
    explicit VoPtyProcess(int ptyMasterFd, QObject *parent = nullptr);
    ~VoPtyProcess() override;

    void setPtyChannels(PtyChannels channels);
    PtyChannels ptyChannels() const;

    void setUseUtmp(bool value);
    bool isUseUtmp() const;

    VoPtyDevice *pty() const;

    void setInheritedDescriptors(const QList<int> &fds);
    QList<int> inheritedDescriptors() const;

    void hangUp();

    // Invokable: VoProcess::execute() reaches them by name, as QProcess's
    // are not virtual.
    Q_INVOKABLE bool waitForStarted(int msecs = 30000);
    Q_INVOKABLE bool waitForFinished(int msecs = 30000);
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;
    void close() override;

    struct ForegroundProcess
    {
        qint64 pid = 0;
        QString name;
        QStringList arguments;
        QString workingDirectory;
        bool isChild = false;

        bool isValid() const { return pid > 0; }
    };
    ForegroundProcess foregroundProcess() const;
    qint64 foregroundProcessId() const;
    QString foregroundProcessName() const;

protected:
    void VO_SETUP_CHILD_PROCESS() override;

private:
    Q_DISABLE_COPY(VoPtyProcess)
    Q_DECLARE_PRIVATE(VoPtyProcess)

    const QScopedPointer<VoPtyProcessPrivate> d_ptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(VoPtyProcess::PtyChannels)

#endif // VOPTYPROCESS_H
