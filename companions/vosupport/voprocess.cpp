// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voprocess.h"

/*!
    Creates a process object with no program set. On Qt 6 the child set-up
    runs through QProcess's child-process modifier, which this installs; a
    modifier set later with setChildProcessModifier() replaces it.
*/
VoProcess::VoProcess(QObject *parent)
    : QProcess(parent)
{
    // The lambda dispatches virtually, so a subclass's set-up runs. On Qt
    // 6.4 it runs in a vfork()-style child, in the parent's memory and on a
    // small stack: a set-up must stay shallow and make system calls only.
    voSetChildSetup(this, [this] { VO_SETUP_CHILD_PROCESS(); });
}

/*!
    Destroys the object. A child that still runs is killed and reaped first,
    so that no zombie is left behind.
*/
VoProcess::~VoProcess()
{
    // QProcess would do the same, with a warning about a running child; an
    // owner that destroys a process object means to stop its child.
    if (state() != QProcess::NotRunning) {
        kill();
        waitForFinished(30000);
    }
}

/*!
    Makes the next start run \a program with \a arguments, passed to it as
    they stand (no shell is involved).
*/
void VoProcess::setProgram(const QString &program, const QStringList &arguments)
{
    QProcess::setProgram(program);
    QProcess::setArguments(arguments);
}

/*!
    Makes the next start run \a command through "/bin/sh" "-c", so that
    redirections and ";" work. The caller is responsible for what the line
    says; nothing is quoted.
*/
void VoProcess::setShellCommand(const QString &command)
{
    QProcess::setProgram(QStringLiteral("/bin/sh"));
    QProcess::setArguments({QStringLiteral("-c"), command});
}

/*!
    Starts the program set last, opened for reading and writing.
*/
void VoProcess::start()
{
    QProcess::start(QIODevice::ReadWrite);
}

/*!
    Starts the program and waits up to \a msecs milliseconds (-1: no limit)
    for it to finish. Returns its exit code, -1 when it could not be started
    or did not finish in time (it is left running), and -2 when it crashed.
*/
int VoProcess::execute(int msecs)
{
    start();
    if (!waitForFinished(msecs))
        return -1;
    if (exitStatus() != QProcess::NormalExit)
        return -2;
    return exitCode();
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
/*!
    Runs in the child after the fork, once QProcess has set up the standard
    channels and the working directory, and before the program is loaded:
    the place Qt 5's setupChildProcess() had. Does nothing here; subclasses
    override it to prepare the child, and should call it last.
*/
void VoProcess::VO_SETUP_CHILD_PROCESS()
{
}
#endif
