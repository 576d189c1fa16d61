// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOUSER_H
#define VOUSER_H

#include "vosupport_export.h"

#include <QtCore/QString>

#include <sys/types.h>

class VOSUPPORT_EXPORT VoUser
{
public:
    enum UIDMode {
        UseEffectiveUID = 0,
        UseRealUserID = 1
    };

    explicit VoUser(UIDMode mode = UseEffectiveUID);

    uid_t userId() const;
    QString loginName() const;

private:
    uid_t m_uid;
};

#endif // VOUSER_H
