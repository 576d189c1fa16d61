// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPROCESS_H
#define VOPROCESS_H

#include "vocompat.h"
#include "vosupport_export.h"

#include <QtCore/QProcess>
#include <QtCore/QScopedPointer>
#include <QtCore/QStringList>

class VoProcessPrivate;

class VOSUPPORT_EXPORT VoProcess : public QProcess
{
    Q_OBJECT
public:
    explicit VoProcess(QObject *parent = nullptr);
    ~VoProcess() override;

    // QProcess's own overloads stay callable beside the ones added here.
    // start() is QProcess's start(OpenMode = ReadWrite): one declared here
    // as well would make a plain start() call ambiguous.
    using QProcess::setProgram;
    void setProgram(const QString &program, const QStringList &arguments);
    void setShellCommand(const QString &command);

    using QProcess::start;
    using QProcess::execute;
    int execute(int msecs);

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
protected:
    virtual void VO_SETUP_CHILD_PROCESS();
#endif

private:
    Q_DISABLE_COPY(VoProcess)
    Q_DECLARE_PRIVATE_D(VoProcess::d_ptr, VoProcess)

    const QScopedPointer<VoProcessPrivate> d_ptr;
};

#endif // VOPROCESS_H
