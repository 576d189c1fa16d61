// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYPOLLER_P_H
#define VOPTYPOLLER_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API. It exists for voptydevice.cpp,
// voptyprocess.cpp and the autotests, and may change without notice.
//

#include <QtCore/QObject>

#include <functional>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
QT_END_NAMESPACE

class VoPtyMasterWatch;
class VoPtyPoller;

// One direction of a master's watch, switched as a QSocketNotifier is.
class VoPtyWatchSide
{
public:
    bool isEnabled() const { return on; }
    void setEnabled(bool enable);

private:
    friend class VoPtyMasterWatch;
    friend class VoPtyPoller;
    VoPtyMasterWatch *watch = nullptr;
    bool on = false;
};

// What the event loop watches of one master, for reading and for writing.
// Shared, the master is in its thread's one epoll set, which a single
// notifier serves (see voptypoller.cpp); otherwise it has a QSocketNotifier
// per direction. The watch is a child of its device and moves with it to
// another thread. A handler may delete the watch (with its device).
class VoPtyMasterWatch : public QObject
{
public:
    VoPtyMasterWatch(int fd, std::function<void()> onRead, std::function<void()> onWrite, QObject *parent);
    ~VoPtyMasterWatch() override;

    VoPtyWatchSide read;
    VoPtyWatchSide write;

    // Whether the master is in its thread's epoll set (for the autotests).
    bool isShared() const { return poller != nullptr; }

    // Whether masters go into one epoll set per thread: true unless
    // VOPTY_POLLER=notifiers is set in the environment, read once.
    static bool sharingWanted();
    // The descriptors in the calling thread's epoll set, -1 without one (for
    // the autotests).
    static int sharedCountInThisThread();

protected:
    bool event(QEvent *event) override;

private:
    friend class VoPtyWatchSide;
    friend class VoPtyPoller;

    void attach();
    void detach();
    void update();
    void useOwnNotifiers();

    int fd;
    std::function<void()> onRead;
    std::function<void()> onWrite;
    VoPtyPoller *poller = nullptr;
    quint64 key = 0;
    quint32 mask = 0;      // what the epoll set holds for the master, 0: not in it
    bool own = false;      // on QSocketNotifiers of its own
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
};

#endif // VOPTYPOLLER_P_H
