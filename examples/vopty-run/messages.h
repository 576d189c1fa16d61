// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The tool's texts: its own gettext domain (the tool's name, so that the
// catalogues of the Qt 5 and Qt 6 builds lie side by side) and the one way
// it reports a problem.

#ifndef VOPTYRUN_MESSAGES_H
#define VOPTYRUN_MESSAGES_H

#include <libintl.h>

// The tool's name, as its messages start.
extern const char toolName[];

// A text of the tool's catalogue in the user's language.
__attribute__((format_arg(1))) inline const char *_(const char *text)
{
    return ::dgettext(VOPTY_RUN_NAME, text);
}
// Marks a text for the catalogue where it is translated later.
#define N_(text) text

// Binds the tool's domain to the catalogues installed with it (or those of
// the build tree) and sets the locale from the environment.
void setUpMessages();

// "vopty-run: " and the formatted text, on standard error, with a newline.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif // VOPTYRUN_MESSAGES_H
