// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptychannels_p.h"

#include <QtCore/QProcess>

namespace VoPtyChannels {

// QProcess makes a pipe for every channel it is not told to forward or
// redirect, also for one that the child set-up then joins to the terminal.
// The child's end of such a pipe is gone at the exec; the host's ends of the
// output pipes see end of input and are closed by QProcess as soon as the
// child runs. The write end of the input pipe stays, though, for the whole
// life of the child, unread by anyone: a descriptor per terminal that the
// host keeps for nothing (a thousand terminals meet RLIMIT_NOFILE the
// sooner), and bytes written to it are lost. Closing it before the fork
// leaves no copy in the child either; QProcess then answers write() with 0
// bytes taken, where it would otherwise have taken them and reported a
// WriteError later. inputChannelMode() and processChannelMode() stay as
// the caller set them; the pipe comes back with the next start that does not
// join the input to the terminal.
void dropUnusedPipes(QProcess *process, bool inputOnTerminal)
{
    if (inputOnTerminal && process->inputChannelMode() == QProcess::ManagedInputChannel)
        process->closeWriteChannel();
}

} // namespace VoPtyChannels
