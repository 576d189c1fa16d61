// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYCHANNELS_P_H
#define VOPTYCHANNELS_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API. It exists for voptyprocess.cpp
// and may change without notice.
//

#include <QtCore/QtGlobal>

QT_BEGIN_NAMESPACE
class QProcess;
QT_END_NAMESPACE

// What QProcess keeps of its own for the standard channels that a start
// joins to the terminal.
namespace VoPtyChannels {

// Runs on stateChanged(Starting): QProcess has made its pipes and not yet
// forked. inputOnTerminal: this start really joins the child's standard
// input to the terminal (not when it has no slave).
void dropUnusedPipes(QProcess *process, bool inputOnTerminal);

} // namespace VoPtyChannels

#endif // VOPTYCHANNELS_P_H
