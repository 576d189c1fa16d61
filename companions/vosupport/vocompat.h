// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOCOMPAT_H
#define VOCOMPAT_H

#include <QtCore/QProcess>

/*!
    \file vocompat.h
    \brief The child set-up hook under one name for Qt 5 and Qt 6.

    Work that must happen in a child between the fork and the exec. Qt 5 runs
    it through the virtual QProcess::setupChildProcess(). Qt 6 runs it through
    QProcess::setChildProcessModifier() instead, and keeps a private virtual of
    the old name with another return type only so that old overrides fail to
    build: no subclass may declare that name at all. A class therefore
    declares its child set-up as

    \code
    void VO_SETUP_CHILD_PROCESS() VO_QPROCESS_SETUP_OVERRIDE;
    \endcode

    (plain \c override in a subclass of VoProcess, which has the hook on
    both), and on Qt 5 that is QProcess's own hook. On Qt 6 it is a function
    of the same role that the modifier calls; voSetChildSetup() installs it,
    and VoProcess does so for all its subclasses.
*/

/*!
    \def VO_SETUP_CHILD_PROCESS
    The name of the child set-up hook: \c setupChildProcess on Qt 5 (QProcess's
    own virtual), \c setupChild on Qt 6 (VoProcess's). Declare and call the
    hook by this name, so that one source builds on both:

    \code
    class MyProcess : public VoProcess
    {
    protected:
        void VO_SETUP_CHILD_PROCESS() override
        {
            // In the child, after the fork, before the exec:
            // async-signal-safe calls only.
            ::setpgid(0, 0);
            VoProcess::VO_SETUP_CHILD_PROCESS();
        }
    };
    \endcode

    This manual is generated for one Qt version and shows the hook by that
    version's name.
*/

/*!
    \def VO_QPROCESS_SETUP_OVERRIDE
    \c override on Qt 5 and nothing on Qt 6: what a direct subclass of QProcess
    writes after its VO_SETUP_CHILD_PROCESS() declaration, whose base is
    QProcess's virtual on Qt 5 only.
*/
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#  define VO_SETUP_CHILD_PROCESS setupChild
#  define VO_QPROCESS_SETUP_OVERRIDE
#else
#  define VO_SETUP_CHILD_PROCESS setupChildProcess
#  define VO_QPROCESS_SETUP_OVERRIDE override
#endif

/*!
    Makes \a process run \a setup in the child where Qt 5 runs
    QProcess::setupChildProcess(): after the standard channels and the
    working directory are set up, right before the exec. On Qt 6 it installs
    \a setup with QProcess::setChildProcessModifier(), which a later call of
    that function replaces; on Qt 5 it does nothing, the virtual hook being
    reached by itself. A direct subclass of QProcess calls it in its
    constructor with a function that calls VO_SETUP_CHILD_PROCESS();
    VoProcess does so already.
*/
template <typename Setup>
inline void voSetChildSetup(QProcess *process, const Setup &setup)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 calls the modifier where Qt 5 calls setupChildProcess(): in the
    // child, after the standard channels and the working directory are set
    // up, right before the exec. A later setChildProcessModifier() by the
    // caller replaces it.
    process->setChildProcessModifier(setup);
#else
    // Qt 5 reaches the virtual hook by itself.
    Q_UNUSED(process);
    Q_UNUSED(setup);
#endif
}

#endif // VOCOMPAT_H
