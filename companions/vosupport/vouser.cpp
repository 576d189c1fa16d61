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
    account database on each call. A value class: copy it freely; it may be
    used from any thread, but getpwuid_r() is not async-signal-safe, so a
    forked child of a threaded program should not call loginName().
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

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

/*!
    Takes the real or the effective user id of the calling process, as
    \a mode says, at the moment of construction.
*/
VoUser::VoUser(UIDMode mode)
    : m_uid(mode == UseRealUserID ? ::getuid() : ::geteuid())
{
}

/*!
    Returns the user id this object stands for.
*/
uid_t VoUser::userId() const
{
    return m_uid;
}

/*!
    Returns the login name of the account, from the account database, or an
    empty string when the account has no entry.
*/
QString VoUser::loginName() const
{
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(hint > 0 ? int(hint) : 1024, Qt::Uninitialized);

    for (;;) {
        struct passwd pwd;
        struct passwd *result = nullptr;
        const int rc = ::getpwuid_r(m_uid, &pwd, buffer.data(), size_t(buffer.size()), &result);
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
