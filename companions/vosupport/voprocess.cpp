// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voprocess.h"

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

    \sa VoPtyProcess
*/

// The set-up is shallow enough for the small stack Qt 6.4 gives a vfork()-style
// child, except under AddressSanitizer, whose frames and interceptors need
// more: there it runs on a stack of its own.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) && defined(__SANITIZE_ADDRESS__)
#  define VO_SETUP_ON_OWN_STACK 1
#endif

#ifdef VO_SETUP_ON_OWN_STACK
#  include <QtCore/QtGlobal>

#  include <signal.h>
#  include <sys/mman.h>
#  include <ucontext.h>
#  include <sanitizer/asan_interface.h>

#  include <functional>

namespace {

// Qt 6.4 starts a child with clone(CLONE_VM | CLONE_VFORK) and runs the
// modifier in it: in the parent's memory, on a 4 KiB stack cut from the
// parent's own stack. A set-up deeper than that overwrites frames the
// parent still returns through.
// The set-up therefore runs on a stack of its own. It is mapped by the child,
// so into the memory it shares with the parent, and unmapped again before
// the exec; only its few bookkeeping bytes touch the small stack.
constexpr size_t SetupStackSize = size_t(2) << 20;
constexpr size_t GuardSize = 4096;

struct SetupFrame
{
    const std::function<void()> *setup;
    ucontext_t caller;
    ucontext_t callee;
};

// makecontext() passes ints only, so the frame's address comes in halves.
void runSetupFrame(int high, int low)
{
    const quintptr address = (quintptr(uint(high)) << 32) | quintptr(uint(low));
    auto *frame = reinterpret_cast<SetupFrame *>(address);
    (*frame->setup)();
    // Going back to the caller's context restores the signal mask saved with
    // it; the one the set-up left is what the program must start with.
    ::sigprocmask(SIG_SETMASK, nullptr, &frame->caller.uc_sigmask);
}

void runOnOwnStack(const std::function<void()> &setup)
{
    void *region = ::mmap(nullptr, SetupStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        setup();
        return;
    }
    // An overflow faults on the guard instead of running into other memory.
    ::mprotect(region, GuardSize, PROT_NONE);

    char *top = static_cast<char *>(region) + SetupStackSize;
    auto *frame = reinterpret_cast<SetupFrame *>(
        (quintptr(top) - sizeof(SetupFrame)) & ~quintptr(63));
    frame->setup = &setup;
    if (::getcontext(&frame->callee) != 0) {
        ::munmap(region, SetupStackSize);
        setup();
        return;
    }
    frame->callee.uc_stack.ss_sp = static_cast<char *>(region) + GuardSize;
    frame->callee.uc_stack.ss_size = size_t(reinterpret_cast<char *>(frame) - static_cast<char *>(region)) - GuardSize;
    frame->callee.uc_link = &frame->caller;
    const quintptr address = quintptr(frame);
    ::makecontext(&frame->callee, reinterpret_cast<void (*)()>(runSetupFrame), 2,
                  int(uint(address >> 32)), int(uint(address & 0xffffffffu)));
    // The addresses may have held poisoned memory before this mapping.
    __asan_unpoison_memory_region(frame->callee.uc_stack.ss_sp, frame->callee.uc_stack.ss_size);

    // getcontext() and setcontext() rather than swapcontext(): the set-up
    // returns through uc_link to the getcontext() below, a second time, and
    // AddressSanitizer would print a warning about swapcontext() into the
    // child's standard error.
    volatile bool ran = false;
    if (::getcontext(&frame->caller) != 0) {
        ::munmap(region, SetupStackSize);
        setup();
        return;
    }
    if (!ran) {
        ran = true;
        ::setcontext(&frame->callee);
        // Reached only when the switch failed.
        ::munmap(region, SetupStackSize);
        setup();
        return;
    }
    ::munmap(region, SetupStackSize);
}

} // namespace
#endif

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
#ifdef VO_SETUP_ON_OWN_STACK
    voSetChildSetup(this, [this] {
        const std::function<void()> setup = [this] { VO_SETUP_CHILD_PROCESS(); };
        runOnOwnStack(setup);
    });
#else
    voSetChildSetup(this, [this] { VO_SETUP_CHILD_PROCESS(); });
#endif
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
