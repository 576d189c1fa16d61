// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOLOCALIZEDSTRING_H
#define VOLOCALIZEDSTRING_H

#include "voi18n_export.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

class VOI18N_EXPORT VoLocalizedString
{
public:
    VoLocalizedString(const char *domain, const char *text);

    QString toString() const;

private:
    QByteArray m_domain;
    QByteArray m_text;
};

VOI18N_EXPORT VoLocalizedString voi18nd(const char *domain, const char *text);

#endif // VOLOCALIZEDSTRING_H
