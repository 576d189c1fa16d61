// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPROCESS_P_H
#define VOPROCESS_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the VoSupport API. It exists for voprocess.cpp
// and the autotests, and may change without notice.
//

#include "voprocess.h"

// What VoProcess keeps beyond QProcess. Empty so far: the record is there so
// that members can be added later without changing the size of VoProcess,
// which is embedded in every subclass, VoPtyProcess included.
class VoProcessPrivate
{
public:
    Q_DECLARE_PUBLIC(VoProcess)

    explicit VoProcessPrivate(VoProcess *parent)
        : q_ptr(parent)
    {
    }

    VoProcess *q_ptr;

private:
    Q_DISABLE_COPY(VoProcessPrivate)
};

#endif // VOPROCESS_P_H
