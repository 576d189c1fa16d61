// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptypoller_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QEvent>
#include <QtCore/QHash>
#include <QtCore/QSocketNotifier>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

// Qt's event dispatchers poll every enabled notifier's descriptor on each
// wake, so with a notifier per master every terminal costs every other one,
// also while all of them idle. The masters of one thread are therefore kept
// in one epoll set, and the event loop watches that set alone: one
// descriptor for any number of terminals. Each pass takes what epoll reports
// ready, at most MaxPerPass masters, and runs one handler per master and
// direction, as Qt's dispatch of one notifier would; level-triggered, a
// master left ready is reported again, behind the others (epoll hands out
// its ready list in turn), and the set's own descriptor stays readable, so
// the loop comes straight back after its timers and other sources.
//
// The traps, and what is done about each:
// - A registration belongs to the set until EPOLL_CTL_DEL or until the last
//   descriptor of the open file description is closed, wherever that is (a
//   child between fork and exec, a caller's duplicate): a watch therefore
//   leaves the set before its device closes the master, never after.
// - epoll reports EPOLLHUP whatever was asked, so a master whose slave is
//   closed everywhere would wake the loop for ever: a master with nothing
//   to watch (reading suspended, at its limit or ended, nothing queued for
//   writing) leaves the set and comes back when something is wanted.
// - The same descriptor number twice (EEXIST), a set that is full
//   (max_user_watches), a thread without an event dispatcher: the watch
//   falls back to notifiers of its own, as before this set existed.
//   Distinct descriptors of one open file description are distinct entries.
// - Events of one pass may name a watch that an earlier handler of the same
//   pass removed: events carry a key that is never reused, looked up before
//   each handler runs.
// - moveToThread(): the watch leaves the old thread's set on the thread
//   change, in the old thread, and joins the new thread's from there.

namespace {

// Per pass of the event loop: enough that a pass over many ready masters
// costs few wakes, few enough that a thousand floods do not hold the loop's
// timers back much longer than the plain per-notifier dispatch does.
constexpr int MaxPerPass = 128;

} // namespace

class VoPtyPoller
{
public:
    static VoPtyPoller *forThisThread();
    static VoPtyPoller *existing() { return current; }

    void attach(VoPtyMasterWatch *watch);
    void detach(VoPtyMasterWatch *watch);
    bool apply(VoPtyMasterWatch *watch, quint32 mask);
    int sharedCount() const;

private:
    VoPtyPoller(int epfd);
    ~VoPtyPoller();
    void dispatch();
    void releaseIfUnused();

    int epfd;
    QSocketNotifier *notifier;
    QHash<quint64, VoPtyMasterWatch *> watches;
    quint64 nextKey = 1;
    int depth = 0;
    // The masters in the set, and one of them (null: not known).
    int inSet = 0;
    VoPtyMasterWatch *oneInSet = nullptr;

    static thread_local VoPtyPoller *current;
};

thread_local VoPtyPoller *VoPtyPoller::current = nullptr;

VoPtyPoller *VoPtyPoller::forThisThread()
{
    if (current)
        return current;
    // Without an event dispatcher nothing would ever serve the set.
    if (!QAbstractEventDispatcher::instance())
        return nullptr;
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
        return nullptr;
    current = new VoPtyPoller(epfd);
    return current;
}

VoPtyPoller::VoPtyPoller(int fd)
    : epfd(fd)
    , notifier(new QSocketNotifier(fd, QSocketNotifier::Read))
{
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] { dispatch(); });
}

VoPtyPoller::~VoPtyPoller()
{
    if (current == this)
        current = nullptr;
    // Also from within the notifier's own activation, which Qt allows (its
    // own classes delete notifiers there): nothing is left for a
    // deleteLater() that an event loop might never run again. Off first, so
    // that the dispatcher forgets the descriptor before it closes.
    notifier->setEnabled(false);
    delete notifier;
    ::close(epfd);
}

void VoPtyPoller::attach(VoPtyMasterWatch *watch)
{
    watch->poller = this;
    watch->key = nextKey++;
    watch->mask = 0;
    watches.insert(watch->key, watch);
}

void VoPtyPoller::detach(VoPtyMasterWatch *watch)
{
    if (watch->mask != 0) {
        struct epoll_event ev;
        ::memset(&ev, 0, sizeof(ev));
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, watch->fd, &ev);
        --inSet;
        if (oneInSet == watch)
            oneInSet = nullptr;
    }
    watches.remove(watch->key);
    watch->poller = nullptr;
    watch->mask = 0;
    releaseIfUnused();
}

// The set lives while its thread has masters: a thread without terminals
// keeps no descriptor for them.
void VoPtyPoller::releaseIfUnused()
{
    if (watches.isEmpty() && depth == 0)
        delete this;
}

// Puts the master into the set with mask, changes it, or takes it out (0).
// False when the set refuses it.
bool VoPtyPoller::apply(VoPtyMasterWatch *watch, quint32 mask)
{
    if (mask == watch->mask)
        return true;
    struct epoll_event ev;
    ::memset(&ev, 0, sizeof(ev));
    ev.events = mask;
    ev.data.u64 = watch->key;
    const int op = watch->mask == 0 ? EPOLL_CTL_ADD : mask == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (::epoll_ctl(epfd, op, watch->fd, &ev) != 0 && op != EPOLL_CTL_DEL)
        return false;
    if (watch->mask == 0)
        ++inSet;
    else if (mask == 0)
        --inSet;
    if (mask != 0)
        oneInSet = watch;
    else if (oneInSet == watch)
        oneInSet = nullptr;
    watch->mask = mask;
    return true;
}

int VoPtyPoller::sharedCount() const
{
    int n = 0;
    for (const VoPtyMasterWatch *watch : watches)
        n += watch->mask != 0;
    return n;
}

void VoPtyPoller::dispatch()
{
    // One master watched in one direction (a single terminal, or one of many
    // that floods while the others wait suspended): the set is readable
    // only while that master is ready, so its handler runs without asking
    // epoll which (a system call per wake saved); for a master that has hung
    // up, the handler meets the end or the refusal as from epoll's answer.
    if (inSet == 1) {
        if (!oneInSet) {
            for (VoPtyMasterWatch *watch : qAsConst(watches)) {
                if (watch->mask != 0) {
                    oneInSet = watch;
                    break;
                }
            }
        }
        VoPtyMasterWatch *watch = oneInSet;
        if (watch && (watch->mask == EPOLLIN || watch->mask == EPOLLOUT)) {
            ++depth;
            if (watch->mask == EPOLLIN)
                watch->onRead();
            else
                watch->onWrite();
            --depth;
            releaseIfUnused();
            return;
        }
    }

    struct epoll_event events[MaxPerPass];
    int ready;
    do
        ready = ::epoll_wait(epfd, events, MaxPerPass, 0);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return;

    ++depth;
    for (int i = 0; i < ready; ++i) {
        const quint64 key = events[i].data.u64;
        const quint32 what = events[i].events;
        VoPtyMasterWatch *watch = watches.value(key);
        if (!watch)
            continue;
        // A master whose slave is closed everywhere reports EPOLLHUP, often
        // without EPOLLIN: each direction that is watched hears of it, as
        // the device's waits do.
        const bool hangUp = what & (EPOLLHUP | EPOLLERR);
        if (watch->read.on && ((what & EPOLLIN) || hangUp)) {
            watch->onRead();
            // The handler may have deleted the watch, its device and more.
            watch = watches.value(key);
            if (!watch)
                continue;
        }
        if (watch->write.on && ((what & EPOLLOUT) || hangUp))
            watch->onWrite();
    }
    --depth;
    releaseIfUnused();
}

void VoPtyWatchSide::setEnabled(bool enable)
{
    if (on == enable)
        return;
    on = enable;
    if (watch)
        watch->update();
}

VoPtyMasterWatch::VoPtyMasterWatch(int masterFd, std::function<void()> readHandler,
                                   std::function<void()> writeHandler, QObject *parent)
    : QObject(parent)
    , fd(masterFd)
    , onRead(std::move(readHandler))
    , onWrite(std::move(writeHandler))
{
    read.watch = this;
    write.watch = this;
    if (sharingWanted())
        attach();
    if (!poller)
        useOwnNotifiers();
}

VoPtyMasterWatch::~VoPtyMasterWatch()
{
    // Out of the set now, before the device closes the master.
    detach();
}

bool VoPtyMasterWatch::sharingWanted()
{
    static const bool wanted = [] {
        const char *choice = ::getenv("VOPTY_POLLER");
        return !(choice && ::strcmp(choice, "notifiers") == 0);
    }();
    return wanted;
}

int VoPtyMasterWatch::sharedCountInThisThread()
{
    const VoPtyPoller *poller = VoPtyPoller::existing();
    return poller ? poller->sharedCount() : -1;
}

void VoPtyMasterWatch::attach()
{
    if (own || poller)
        return;
    VoPtyPoller *p = VoPtyPoller::forThisThread();
    if (!p)
        return;
    p->attach(this);
    update();
}

void VoPtyMasterWatch::detach()
{
    if (poller)
        poller->detach(this);
}

void VoPtyMasterWatch::update()
{
    if (own) {
        readNotifier->setEnabled(read.on);
        writeNotifier->setEnabled(write.on);
        return;
    }
    if (!poller)
        return;
    const quint32 mask = (read.on ? quint32(EPOLLIN) : 0u) | (write.on ? quint32(EPOLLOUT) : 0u);
    if (!poller->apply(this, mask)) {
        // EEXIST, ENOSPC, ENOMEM: this master is served as before the set.
        detach();
        useOwnNotifiers();
    }
}

void VoPtyMasterWatch::useOwnNotifiers()
{
    if (own)
        return;
    own = true;
    readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    // A notifier is born enabled: on an idle master it would fire at once
    // only to be switched off again.
    readNotifier->setEnabled(read.on);
    writeNotifier->setEnabled(write.on);
    QObject::connect(readNotifier, &QSocketNotifier::activated, this, [this] { onRead(); });
    QObject::connect(writeNotifier, &QSocketNotifier::activated, this, [this] { onWrite(); });
}

bool VoPtyMasterWatch::event(QEvent *e)
{
    if (e->type() == QEvent::ThreadChange && poller) {
        // Sent in the old thread, before the move: the master leaves that
        // thread's set from there, and joins the new thread's from the new
        // thread, once the move is done (a queued call follows the object).
        detach();
        QMetaObject::invokeMethod(this, [this] { attach(); if (!poller && !own) useOwnNotifiers(); },
                                  Qt::QueuedConnection);
    }
    return QObject::event(e);
}
