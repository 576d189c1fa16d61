// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voholdback_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QMetaMethod>
#include <QtCore/QSocketNotifier>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QMetaMethod signalBySignature(const char *signature)
{
    const QMetaObject &meta = QProcess::staticMetaObject;
    const int index = meta.indexOfSignal(signature);
    // A signature that only a default argument makes (Qt 6's finished(int))
    // is the newer signal itself, already emitted.
    if (index < 0 || (meta.method(index).attributes() & QMetaMethod::Cloned))
        return QMetaMethod();
    return meta.method(index);
}

// QProcess's pipes are made blocking and switched to O_NONBLOCK only after
// the fork: at stateChanged(Starting) its notifiers sit on blocking pipes.
bool isBlockingPipe(int fd)
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && !(flags & O_NONBLOCK);
}

} // namespace

VoHoldBack::VoHoldBack(QProcess *process, SetState setState)
    : process(process)
    , setState(setState)
{
    process->installEventFilter(this);
}

VoHoldBack::~VoHoldBack()
{
    if (presenting) {
        const bool wasBlocked = process->blockSignals(true);
        setState(process, QProcess::NotRunning);
        process->blockSignals(wasBlocked);
    }
}

void VoHoldBack::detach()
{
    if (detached)
        return;
    detached = true;
    process->removeEventFilter(this);
    for (QObject *notifier : qAsConst(own))
        notifier->removeEventFilter(this);
    if (deathWatch)
        deathWatch->removeEventFilter(this);
    own.clear();
    deathWatch.clear();
    candidates.clear();
    // A replay cut short by the deletion may still show the run going: the
    // destructor then removes a login record the run's stateChanged() would
    // have removed; the real state comes back in ~VoHoldBack(), before
    // QProcess's own destructor looks at it.
}

// QProcess makes the notifiers of a run (its pipes to the child's standard
// channels and the start-up report) in start(), right before it emits
// stateChanged(Starting), with nothing of the caller's in between: they are
// the newest children added since the last run, and still sit on blocking
// pipes (QProcess makes them non-blocking after the fork). The caller's
// notifiers made before start() come before them, on descriptors of their
// own. Qt 5 adds a watch on the child's end after the fork, see
// eventFilter(); Qt 6 moves the start-up notifier onto it.
void VoHoldBack::starting()
{
    if (detached)
        return;
    for (int i = candidates.size() - 1; i >= 0; --i) {
        auto *notifier = qobject_cast<QSocketNotifier *>(candidates.at(i).data());
        if (!notifier || !isBlockingPipe(int(notifier->socket())))
            break;
        if (!own.contains(notifier)) {
            own.append(notifier);
            notifier->installEventFilter(this);
        }
    }
    candidates.clear();
    deathWatchSeen = false;
}

// The child added first once the child exists, within start(), made under
// construction; it is known for what it is at its first event or wait.
void VoHoldBack::classifyDeathWatch()
{
    if (!deathWatch)
        return;
    QObject *object = deathWatch.data();
    deathWatch.clear();
    if (qobject_cast<QSocketNotifier *>(object))
        own.append(object);
    else
        object->removeEventFilter(this);
}

bool VoHoldBack::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == process) {
        if (event->type() == QEvent::ChildAdded) {
            QObject *child = static_cast<QChildEvent *>(event)->child();
            const QProcess::ProcessState state = process->state();
            if (emitting > 0 || presenting) {
                // Made by a slot of the caller's.
            } else if (state == QProcess::NotRunning) {
                candidates.append(child);
                // Only the newest few can be QProcess's.
                if (candidates.size() > 32)
                    candidates.remove(0, 16);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
            } else if (state == QProcess::Starting && process->processId() > 0 && !deathWatchSeen) {
                // Qt 5 watches the child's end with a notifier made right
                // after the fork, before start() returns: the caller's
                // slots on stateChanged(Starting) ran before the fork (no
                // child yet), the caller's code after start() comes later.
                deathWatchSeen = true;
                deathWatch = child;
                child->installEventFilter(this);
#endif
            }
        } else if (event->type() == QEvent::ChildRemoved) {
            own.removeAll(static_cast<QChildEvent *>(event)->child());
        }
        return false;
    }

    if (watched == deathWatch)
        classifyDeathWatch();
    if (event->type() != QEvent::SockAct || depth > 0 || !own.contains(watched))
        return false;
    runNotifier(static_cast<QSocketNotifier *>(watched));
    return true;
}

QVector<QSocketNotifier *> VoHoldBack::activeNotifiers()
{
    classifyDeathWatch();
    QVector<QSocketNotifier *> result;
    for (QObject *object : qAsConst(own)) {
        auto *notifier = static_cast<QSocketNotifier *>(object);
        if (notifier->isEnabled())
            result.append(notifier);
    }
    return result;
}

VoHoldBack::Outcome VoHoldBack::runNotifier(QSocketNotifier *notifier)
{
    bool handled = false;
    return run([notifier] {
        QEvent event(QEvent::SockAct);
        // The notifier's own handling, past the filters: QProcess may
        // delete the notifier in it, which nothing touches afterwards.
        return static_cast<QObject *>(notifier)->event(&event);
    }, &handled);
}

bool VoHoldBack::begin()
{
    return !detached && depth == 0 && !process->signalsBlocked();
}

VoHoldBack::Snapshot VoHoldBack::snapshot() const
{
    Snapshot snap;
    snap.state = process->state();
    snap.error = process->error();
    snap.toWrite = process->bytesToWrite();
    snap.exitCode = process->exitCode();
    snap.exitStatus = process->exitStatus();
    snap.readChannel = process->readChannel();
    // bytesAvailable() counts the current read channel only; switching it
    // emits nothing.
    process->setReadChannel(QProcess::StandardOutput);
    snap.stdoutBytes = process->bytesAvailable();
    process->setReadChannel(QProcess::StandardError);
    snap.stderrBytes = process->bytesAvailable();
    process->setReadChannel(snap.readChannel);
    return snap;
}

void VoHoldBack::showState(QProcess::ProcessState state)
{
    if (process->state() == state)
        return;
    const bool wasBlocked = process->blockSignals(true);
    setState(process, state);
    process->blockSignals(wasBlocked);
}

// Emits what QProcess emitted between the two snapshots, in the running
// Qt's order, with the values read before the first emission, and stops as
// soon as a slot has deleted the process. Where QProcess's own emissions
// come while it still counts the run as going (the last reads, Qt 5's
// errorOccurred(Crashed)), the replay shows state() Running as QProcess
// does, so that a slot sees what it would see on a plain QProcess (and a
// start() there is refused as it would be).
VoHoldBack::Outcome VoHoldBack::replay(const Snapshot &before, const Snapshot &after)
{
    Outcome outcome;
    QPointer<QProcess> alive(process);
    ++emitting;
    auto emitSignal = [&](const QMetaMethod &method, QGenericArgument a = QGenericArgument(),
                          QGenericArgument b = QGenericArgument()) {
        if (alive)
            method.invoke(process, Qt::DirectConnection, a, b);
        return !alive.isNull();
    };
    auto finish = [&](bool gone) {
        if (gone) {
            outcome.gone = true;
            return outcome;
        }
        --emitting;
        if (presenting) {
            // A replay cut short by a nested one, or left at a point where
            // QProcess would still count the run as going: the real state.
            presenting = false;
            showState(after.state);
        }
        return outcome;
    };

    static const QMetaMethod stateChanged = QMetaMethod::fromSignal(&QProcess::stateChanged);
    static const QMetaMethod started = QMetaMethod::fromSignal(&QProcess::started);
    static const QMetaMethod errorOccurred = QMetaMethod::fromSignal(&QProcess::errorOccurred);
    static const QMetaMethod finished = QMetaMethod::fromSignal(
        QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    static const QMetaMethod readyReadStdout = QMetaMethod::fromSignal(&QProcess::readyReadStandardOutput);
    static const QMetaMethod readyReadStderr = QMetaMethod::fromSignal(&QProcess::readyReadStandardError);
    static const QMetaMethod channelReadyRead = QMetaMethod::fromSignal(&QIODevice::channelReadyRead);
    static const QMetaMethod readyRead = QMetaMethod::fromSignal(&QIODevice::readyRead);
    static const QMetaMethod bytesWritten = QMetaMethod::fromSignal(&QIODevice::bytesWritten);
    static const QMetaMethod readChannelFinished = QMetaMethod::fromSignal(&QIODevice::readChannelFinished);
    // Qt 5 still emits the signals these replaced, right after them (before,
    // for finished()); an old-style connection may name them. Invalid, and
    // then never emitted, on Qt 6.
    static const QMetaMethod oldError = signalBySignature("error(QProcess::ProcessError)");
    static const QMetaMethod oldFinished = signalBySignature("finished(int)");
    auto emitError = [&](QProcess::ProcessError error) {
        return emitSignal(errorOccurred, Q_ARG(QProcess::ProcessError, error))
            && (!oldError.isValid() || emitSignal(oldError, Q_ARG(QProcess::ProcessError, error)));
    };

    const bool failedToStart = after.error == QProcess::FailedToStart
        && before.state != QProcess::NotRunning && after.state == QProcess::NotRunning;
    const bool ended = before.state != QProcess::NotRunning && after.state == QProcess::NotRunning;
    const bool crashed = ended && !failedToStart && after.exitStatus == QProcess::CrashExit;
    const bool otherError = after.error != before.error
        && (after.error == QProcess::ReadError || after.error == QProcess::WriteError);
    const int code = after.exitCode;
    const QProcess::ExitStatus status = after.exitStatus;
    outcome.ended = ended;
    outcome.failedToStart = failedToStart;

    // Until QProcess's own stateChanged(NotRunning), a slot sees the run
    // going, as it would in QProcess's own emissions.
    if (ended && !failedToStart) {
        presenting = true;
        showState(QProcess::Running);
    }

    if (before.state == QProcess::Starting && after.state != QProcess::Starting && !failedToStart) {
        outcome.started = true;
        if (!emitSignal(stateChanged, Q_ARG(QProcess::ProcessState, QProcess::Running)) || !emitSignal(started))
            return finish(true);
    }
    const QProcess::ProcessChannel channel = after.readChannel;
    if (after.stdoutBytes > before.stdoutBytes) {
        if (channel == QProcess::StandardOutput) {
            outcome.readCurrent = true;
            if (!emitSignal(readyRead))
                return finish(true);
        }
        if (!emitSignal(channelReadyRead, Q_ARG(int, 0)) || !emitSignal(readyReadStdout))
            return finish(true);
    }
    if (after.stderrBytes > before.stderrBytes) {
        if (channel == QProcess::StandardError) {
            outcome.readCurrent = true;
            if (!emitSignal(readyRead))
                return finish(true);
        }
        if (!emitSignal(channelReadyRead, Q_ARG(int, 1)) || !emitSignal(readyReadStderr))
            return finish(true);
    }
    if (after.toWrite < before.toWrite) {
        outcome.wrote = true;
        if (!emitSignal(bytesWritten, Q_ARG(qint64, before.toWrite - after.toWrite)))
            return finish(true);
    }
    if (otherError && !emitError(after.error))
        return finish(true);
    if (!ended)
        return finish(false);

    if (failedToStart) {
        if (!emitSignal(stateChanged, Q_ARG(QProcess::ProcessState, QProcess::NotRunning)))
            return finish(true);
        if (!emitError(QProcess::FailedToStart))
            return finish(true);
        return finish(false);
    }
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5 reports the crash before it cleans the run up.
    if (crashed && !emitError(QProcess::Crashed))
        return finish(true);
#endif
    if (presenting) {
        presenting = false;
        showState(QProcess::NotRunning);
    }
    if (!emitSignal(stateChanged, Q_ARG(QProcess::ProcessState, QProcess::NotRunning)))
        return finish(true);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 cleans up first.
    if (crashed && !emitError(QProcess::Crashed))
        return finish(true);
#endif
    if (!emitSignal(readChannelFinished))
        return finish(true);
    if (oldFinished.isValid() && !emitSignal(oldFinished, Q_ARG(int, code)))
        return finish(true);
    if (!emitSignal(finished, Q_ARG(int, code), Q_ARG(QProcess::ExitStatus, status)))
        return finish(true);
    return finish(false);
}
