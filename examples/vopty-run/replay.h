// SPDX-License-Identifier: LGPL-2.1-or-later
//
// --replay: an asciicast recording played to standard output at its own
// pace, as asciinema play does.

#ifndef VOPTYRUN_REPLAY_H
#define VOPTYRUN_REPLAY_H

#include <QtCore/QString>

struct ReplaySettings
{
    QString path;
    double speed = 1;
    // Pauses longer than this are shortened to it; 0: the recording's own
    // idle_time_limit, if any.
    double maxIdle = 0;
};

// The tool's exit status: 0, or 1 when the file is no recording.
int replay(const ReplaySettings &settings);

#endif // VOPTYRUN_REPLAY_H
