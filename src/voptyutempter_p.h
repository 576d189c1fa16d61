// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYUTEMPTER_P_H
#define VOPTYUTEMPTER_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API. It exists for the pair, the
// process class and the autotests, and may change without notice.
//

#include <QtCore/QByteArrayList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <limits.h>

// How long a run of the login-record helper may take.
constexpr int VoUtempterWaitMsecs = 30000;

// The places distributions keep the helper in, the configured one first.
QStringList voUtempterCandidates();

// The helper to run: `configured` when it is an executable file (a bare
// name is looked up in PATH), else the first executable of `candidates`;
// empty when there is none or `configured` is empty (no helper wanted). Says on the debug stream of "vo.pty" which one
// it took, and why when it is not the configured one.
QString voUtempterResolve(const QString &configured, const QStringList &candidates = voUtempterCandidates());

// The helper's arguments after its own name: "add" and where the session
// comes from, or "del".
QByteArrayList voUtempterArguments(bool add, const QByteArray &host);

// A helper run made ready in the parent for a child's set-up: fixed arrays,
// so that the child reads it without allocating. The child's argv points
// into it; its environment is the child's own.
struct VoUtempterChildRun
{
    bool enabled = false;
    char path[PATH_MAX] = {};
    char host[1024] = {};
};

// Fills `run` for an "add" by the helper `path` (resolved) with `host`.
// Returns false, with `run` disabled, when either does not fit.
bool voUtempterPrepare(VoUtempterChildRun *run, const QString &path, const QByteArray &host);

// Runs in a child between the fork and the exec: starts the helper with
// `masterFd` on its descriptors 0, 1 and 3 (the child's standard error on 2),
// with every signal at its default and none blocked, and waits for it within
// the helper's bound, killing it after. System calls only.
void voUtempterRunInChild(const VoUtempterChildRun &run, int masterFd);

#endif // VOPTYUTEMPTER_P_H
