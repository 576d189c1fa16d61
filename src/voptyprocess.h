// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYPROCESS_H
#define VOPTYPROCESS_H

#include "vopty_export.h"

#include "voprocess.h"

#include <QtCore/QList>
#include <QtCore/QScopedPointer>
#include <QtCore/QSharedDataPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

// Declares a process class that exposes a pty device, along with a small value type for the
// process in the terminal's foreground. Channel flags say which standard streams are concerned,
// and the remaining state sits behind private pointers. The data types are only forward-declared,
// so users of the header compile without their definitions.
class VoPtyDevice;
class VoPtyProcessPrivate;
class VoPtyForegroundProcessData;

class VOPTY_EXPORT VoPtyProcess : public VoProcess
{
    Q_OBJECT
public:
    // One bit per stream, so values combine: 2 | 4 gives 6 for both outputs, and adding 1 gives 7.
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
    // A literal 0 selects this overload as descriptor 0, while nullptr selects the parent-only
    // one.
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
    // Hides the base function instead of overriding it: a call through a QProcess pointer, as in
    // VoPtySessionEnd::waitForEnd(), runs QProcess's version.
    Q_INVOKABLE bool waitForFinished(int msecs = 30000);
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;
    void close() override;

    class VOPTY_EXPORT ForegroundProcess
    {
    public:
        // The special members are defined out of line because QSharedDataPointer needs the
        // complete data type to copy or delete it.
        ForegroundProcess();
        ForegroundProcess(const ForegroundProcess &other);
        ForegroundProcess(ForegroundProcess &&other) noexcept;
        ForegroundProcess &operator=(const ForegroundProcess &other);
        ForegroundProcess &operator=(ForegroundProcess &&other) noexcept;
        ~ForegroundProcess();

        // Exchanges only the pointers, so the incomplete type suffices; Q_DECLARE_SHARED below
        // relies on this member.
        void swap(ForegroundProcess &other) noexcept { d.swap(other.d); }

        bool isValid() const;
        qint64 pid() const;
        QString name() const;
        QStringList arguments() const;
        QString workingDirectory() const;
        bool isChild() const;

    private:
        friend class VoPtyProcess;
        QSharedDataPointer<VoPtyForegroundProcessData> d;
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

// Lets StdinChannel | StdoutChannel yield a PtyChannels of 3 rather than a plain int.
Q_DECLARE_OPERATORS_FOR_FLAGS(VoPtyProcess::PtyChannels)
Q_DECLARE_SHARED(VoPtyProcess::ForegroundProcess)

#endif // VOPTYPROCESS_H
