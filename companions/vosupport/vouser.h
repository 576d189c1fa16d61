// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOUSER_H
#define VOUSER_H

#include "vosupport_export.h"

#include <QtCore/QSharedDataPointer>
#include <QtCore/QString>

#include <sys/types.h>

// Captures one user id at construction and shares it between copies, so a later setuid() leaves
// existing objects unchanged.
class VoUserPrivate;

class VOSUPPORT_EXPORT VoUser
{
public:
    enum UIDMode {
        UseEffectiveUID = 0,
        UseRealUserID = 1
    };

    explicit VoUser(UIDMode mode = UseEffectiveUID);
    VoUser(const VoUser &other);
    VoUser(VoUser &&other) noexcept;
    ~VoUser();
    VoUser &operator=(const VoUser &other);
    VoUser &operator=(VoUser &&other) noexcept;

    void swap(VoUser &other) noexcept { d_ptr.swap(other.d_ptr); }

    uid_t userId() const;
    QString loginName() const;

private:
    QSharedDataPointer<VoUserPrivate> d_ptr;
};

// Relies on the member swap() above, and lets Qt containers relocate objects bytewise, which suits
// a class holding one pointer.
Q_DECLARE_SHARED(VoUser)

#endif // VOUSER_H
