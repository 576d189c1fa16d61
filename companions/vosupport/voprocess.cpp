// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voprocess_p.h"

/*!
    \class VoProcess
    \brief A QProcess with a program and its arguments set in one call, a
    shell command, a bounded execute() and a child set-up hook that works on
    Qt 5 and Qt 6 alike.

    \code
    VoProcess proc;
    proc.setShellCommand(QStringLiteral("ls | wc -l"));
    if (proc.execute(30000) == 0)
        qDebug() << proc.readAllStandardOutput();
    \endcode

    All of QProcess's own overloads of setProgram(), start() and execute()
    stay callable beside the ones added here.

    A subclass that must prepare the child between the fork and the exec
    overrides the hook that vocompat.h names VO_SETUP_CHILD_PROCESS(), and
    calls the base's version last:

    \code
    class MyProcess : public VoProcess
    {
    protected:
        void VO_SETUP_CHILD_PROCESS() override
        {
            ::umask(077);                      // async-signal-safe calls only
            VoProcess::VO_SETUP_CHILD_PROCESS();
        }
    };
    \endcode

    On Qt 5 the hook is QProcess::setupChildProcess(). On Qt 6 the class
    installs QProcess::setChildProcessModifier(), which calls the hook at the
    same point of the child's start; a modifier set later replaces it.

    \par Ownership and threads
    As for QProcess: the object lives in the thread that owns it, and the
    destructor kills and reaps a child that still runs instead of leaving a
    zombie. The class starts no thread.

    \par Signals
    Those of QProcess, in QProcess's order; the class adds none.

    \par Binary compatibility
    The object's own data is behind one private pointer, so the class keeps
    its size (QProcess's and one pointer) when it gains members; a
    subclass, VoPtyProcess among them, embeds it without depending on what
    it holds.

    \sa VoPtyProcess
*/

/*!
    Creates a process object with no program set. On Qt 6 the child set-up
    runs through QProcess's child-process modifier, which this installs; a
    modifier set later with setChildProcessModifier() replaces it.
*/
VoProcess::VoProcess(QObject *parent)
    : QProcess(parent)
    , d_ptr(new VoProcessPrivate(this))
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
    Starts the program and waits up to \a msecs milliseconds (-1: no limit)
    for it to finish, as QProcess::execute() does for a plain process but
    with this object's settings and channels. Returns the program's exit
    code; -1 when it crashed; -2 when it could not be started or did not
    finish in time, in which case it is left running (error() tells
    QProcess::FailedToStart from QProcess::Timedout). A subclass that
    declares an invokable waitForFinished(int) is waited for through it.
*/
int VoProcess::execute(int msecs)
{
    start();
    // QProcess's waitForFinished() is not virtual: a subclass's own one (a
    // terminal's, which must read the terminal meanwhile) is found by name.
    bool finished = false;
    if (metaObject()->indexOfMethod("waitForFinished(int)") >= 0)
        QMetaObject::invokeMethod(this, "waitForFinished", Qt::DirectConnection,
                                  Q_RETURN_ARG(bool, finished), Q_ARG(int, msecs));
    else
        finished = waitForFinished(msecs);
    if (!finished)
        return -2;
    if (exitStatus() != QProcess::NormalExit)
        return -1;
    return exitCode();
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
/*!
    Runs in the child after the fork, once QProcess has set up the standard
    channels and the working directory, and before the program is loaded:
    the place Qt 5's setupChildProcess() had. Does nothing here; subclasses
    override it to prepare the child, and should call it last. Declare and
    call it as VO_SETUP_CHILD_PROCESS() (see vocompat.h), its name on Qt 5
    and Qt 6 alike.
*/
void VoProcess::VO_SETUP_CHILD_PROCESS()
{
}
#endif
