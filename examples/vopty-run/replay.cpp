// SPDX-License-Identifier: LGPL-2.1-or-later

#include "replay.h"
#include "messages.h"
#include "recorder.h"

#include <voasciicast_p.h>

#include <QtCore/QElapsedTimer>

#include <errno.h>
#include <time.h>
#include <unistd.h>

namespace {

void sleepFor(double seconds)
{
    if (seconds <= 0)
        return;
    struct timespec rest;
    rest.tv_sec = time_t(seconds);
    rest.tv_nsec = long((seconds - double(rest.tv_sec)) * 1e9);
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

} // namespace

int replay(const ReplaySettings &settings)
{
    VoAsciicastReader reader;
    QString error;
    if (!reader.open(settings.path, &error)) {
        warn(_("cannot play %s: %s"), qPrintable(settings.path), qPrintable(error));
        return 1;
    }
    const double maxIdle = settings.maxIdle > 0 ? settings.maxIdle : reader.header().idleTimeLimit;

    // The pace is kept against a clock of its own, so that the time spent
    // writing does not add up over a long recording; shortened pauses move
    // the recording's time line back by what they cut.
    QElapsedTimer clock;
    clock.start();
    double previous = 0;
    double cut = 0;
    VoAsciicastReader::Event event;
    while (reader.readEvent(&event)) {
        if (event.code != QLatin1String("o"))
            continue;
        double gap = event.time - previous;
        previous = event.time;
        if (maxIdle > 0 && gap > maxIdle) {
            cut += gap - maxIdle;
            gap = maxIdle;
        }
        const double due = (event.time - cut) / settings.speed;
        sleepFor(due - double(clock.nsecsElapsed()) / 1e9);
        if (!writeAll(1, event.data.toUtf8()))
            return errno == EPIPE ? 128 + 13 : 1;
    }
    if (!reader.errorString().isEmpty()) {
        warn(_("cannot play %s: %s"), qPrintable(settings.path), qPrintable(reader.errorString()));
        return 1;
    }
    return 0;
}
