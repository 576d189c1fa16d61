// SPDX-License-Identifier: LGPL-2.1-or-later

#include "volocalizedstring.h"

#include <libintl.h>

/*!
    Holds \a text of the message catalogue \a domain until it is turned into
    a string. Both are copied, so temporaries may be passed.
*/
VoLocalizedString::VoLocalizedString(const char *domain, const char *text)
    : m_domain(domain)
    , m_text(text)
{
}

/*!
    Returns the translation of the text from the C library's catalogue for
    the domain and the current LC_MESSAGES locale, or the text unchanged when
    no catalogue has it.
*/
QString VoLocalizedString::toString() const
{
    if (m_text.isEmpty())
        return QString();
    if (m_domain.isEmpty())
        return QString::fromUtf8(m_text);

    // Catalogues may be compiled for any charset; asking for UTF-8 keeps the
    // conversion below right whatever the locale's own codeset is.
    ::bind_textdomain_codeset(m_domain.constData(), "UTF-8");
    return QString::fromUtf8(::dgettext(m_domain.constData(), m_text.constData()));
}

/*!
    Returns \a text of the catalogue \a domain, to be translated when it is
    turned into a string.
*/
VoLocalizedString voi18nd(const char *domain, const char *text)
{
    return VoLocalizedString(domain, text);
}
