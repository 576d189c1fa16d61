// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTY_P_H
#define VOPTY_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API. It exists for vopty.cpp,
// voptydevice.cpp and the autotests, and may change without notice.
//

#include "vopty.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

class VoPtyPrivate
{
public:
    Q_DECLARE_PUBLIC(VoPty)

    explicit VoPtyPrivate(VoPty *parent);
    virtual ~VoPtyPrivate();

    // The record of a pair, for the library's other classes.
    static VoPtyPrivate *get(VoPty *pty) { return pty->d_func(); }
    static const VoPtyPrivate *get(const VoPty *pty) { return pty->d_func(); }

    int masterFd;
    int slaveFd;
    // Whether open() created the terminal. An adopted master is held as a
    // duplicate of the pair's own, which close() closes all the same.
    bool ownMaster : 1;
    QByteArray ttyName;
    QString utempterPath;
    // Tried in turn when utempterPath cannot run.
    QStringList utempterCandidates;
    bool withCTty;
    // Opens the slave by its path and checks it, as where the kernel cannot
    // hand out a master's peer (TIOCGPTPEER, before Linux 4.13); for tests.
    bool peerByPath;
    VoPty *q_ptr;

private:
    Q_DISABLE_COPY(VoPtyPrivate)
};

#endif // VOPTY_P_H
