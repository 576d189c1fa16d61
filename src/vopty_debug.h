// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTY_DEBUG_H
#define VOPTY_DEBUG_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API.
//

#include <QtCore/QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(VOPTY_LOG)

#endif // VOPTY_DEBUG_H
