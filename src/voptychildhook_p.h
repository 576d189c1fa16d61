// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYCHILDHOOK_P_H
#define VOPTYCHILDHOOK_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API. It exists for the process
// class and may change without notice.
//

#include <QtCore/QtGlobal>

// Qt 6.4 runs a child-process modifier in a vfork()-style child, in the
// parent's memory and on a 4 KiB stack cut from the parent's own: a set-up
// deeper than that overwrites frames the parent still returns through. The
// library's set-up is shallow enough, except under AddressSanitizer, whose
// frames and interceptors need more; there it runs on a stack of its own.
// Qt 5 forks a full copy of the parent and needs none of this.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) && defined(__SANITIZE_ADDRESS__)
#  define VOPTY_CHILD_HOOK_OWN_STACK 1
#endif

// Runs hook(arg) in the child, on a stack of its own where the running Qt
// and the build need one. Async-signal-safe.
void voPtyRunChildHook(void (*hook)(void *), void *arg);

#endif // VOPTYCHILDHOOK_P_H
