// SPDX-License-Identifier: LGPL-2.1-or-later

#include "vouser.h"

/*!
    \class VoUser
    \brief The account a process runs as: its real or effective user id and
    login name.

    \code
    const QString name = VoUser(VoUser::UseRealUserID).loginName();
    \endcode

    The id is taken when the object is made; loginName() looks it up in the
    account database on each call. An implicitly shared value class, as Qt's
    are: copy it freely, a copy costs a reference count; it may be used from
    any thread, but getpwuid_r() is not async-signal-safe, so a forked child
    of a threaded program should not call loginName(). Its data is behind
    one private pointer, so the class keeps its size when it gains members.
    A moved-from object may be assigned to or destroyed; asked anything else,
    it answers as for a user with no account (userId() -1).
*/

/*!
    \enum VoUser::UIDMode
    Which of the calling process's user ids an object stands for.

    \var VoUser::UseEffectiveUID
    The effective user id, which decides what the process may do.

    \var VoUser::UseRealUserID
    The real user id, the user who started the process.
*/

#include <QtCore/QByteArray>
#include <QtCore/QSharedData>

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

class VoUserPrivate : public QSharedData
{
public:
    explicit VoUserPrivate(uid_t id)
        : uid(id)
    {
    }

    uid_t uid;
};

/*!
    Takes the real or the effective user id of the calling process, as
    \a mode says, at the moment of construction.
*/
VoUser::VoUser(UIDMode mode)
    : d_ptr(new VoUserPrivate(mode == UseRealUserID ? ::getuid() : ::geteuid()))
{
}

/*!
    Makes a copy of \a other, which stands for the same user id; the data is
    shared.
*/
VoUser::VoUser(const VoUser &other) = default;

/*!
    Takes over \a other's data; \a other may only be assigned to or
    destroyed afterwards.
*/
VoUser::VoUser(VoUser &&other) noexcept = default;

/*!
    Destroys the object.
*/
VoUser::~VoUser() = default;

/*!
    Makes this object stand for the user id of \a other.
*/
VoUser &VoUser::operator=(const VoUser &other) = default;

/*!
    Takes over \a other's data; \a other may only be assigned to or
    destroyed afterwards.
*/
VoUser &VoUser::operator=(VoUser &&other) noexcept = default;

/*!
    \fn void VoUser::swap(VoUser &other)
    Swaps this object with \a other; never fails.
*/

/*!
    Returns the user id this object stands for.
*/
uid_t VoUser::userId() const
{
    return d_ptr ? d_ptr->uid : uid_t(-1);
}

/*!
    Returns the login name of the account, from the account database, or an
    empty string when the account has no entry.
*/
QString VoUser::loginName() const
{
    if (!d_ptr)
        return QString();
    const uid_t uid = d_ptr->uid;
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(hint > 0 ? int(hint) : 1024, Qt::Uninitialized);

    for (;;) {
        struct passwd pwd;
        struct passwd *result = nullptr;
        const int rc = ::getpwuid_r(uid, &pwd, buffer.data(), size_t(buffer.size()), &result);
        if (rc == 0)
            return result ? QString::fromLocal8Bit(result->pw_name) : QString();
        if (rc == EINTR)
            continue;
        // Entries with long member lists need more room than sysconf's hint.
        if (rc != ERANGE || buffer.size() >= (1 << 20))
            return QString();
        buffer.resize(buffer.size() * 2);
    }
}
