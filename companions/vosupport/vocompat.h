// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOCOMPAT_H
#define VOCOMPAT_H

#include <QtCore/QProcess>

// Work that must happen in a child between the fork and the exec. Qt 5 runs
// it through the virtual QProcess::setupChildProcess(). Qt 6 runs it through
// QProcess::setChildProcessModifier() instead, and keeps a private virtual of
// the old name with another return type only so that old overrides fail to
// build: no subclass may declare that name at all. A class therefore
// declares its child set-up as
//
//     void VO_SETUP_CHILD_PROCESS() VO_QPROCESS_SETUP_OVERRIDE;
//
// (plain `override` in a subclass of VoProcess, which has the hook on both),
// and on Qt 5 that is QProcess's own hook. On Qt 6 it is a function of the
// same role that the modifier calls; voSetChildSetup() installs it, and
// VoProcess does so for all its subclasses.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#  define VO_SETUP_CHILD_PROCESS setupChild
#  define VO_QPROCESS_SETUP_OVERRIDE
#else
#  define VO_SETUP_CHILD_PROCESS setupChildProcess
#  define VO_QPROCESS_SETUP_OVERRIDE override
#endif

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
