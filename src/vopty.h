// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTY_H
#define VOPTY_H

#include "vopty_export.h"

#include <QtCore/QScopedPointer>
#include <QtCore/QSize>
#include <QtCore/QString>

// Puts a terminal's master and slave descriptors behind one non-copyable object whose state lives
// in a separate VoPtyPrivate record. Its methods open and close the pair and handle modes, sizes
// and names. Other library classes reach the same record through VoPtyPrivate::get().
struct termios;

class VoPtyPrivate;

class VOPTY_EXPORT VoPty
{
public:
    VoPty();
    // Defined out of line, since deleting d_ptr needs the complete VoPtyPrivate. Not virtual:
    // destroy a subclass object through its own type.
    ~VoPty();

    bool open();
    bool open(int fd);
    void close();
    void closeSlave();
    bool openSlave();

    void setCTtyEnabled(bool enable);
    bool isCTtyEnabled() const;
    void setCTty();

    void login(const char *user, const char *remotehost);
    void logout();

    bool tcGetAttr(struct termios *ttmode) const;
    bool tcSetAttr(struct termios *ttmode);
    bool tcSetAttr(const struct termios *ttmode);
    bool setWinSize(int lines, int columns, int height, int width);
    bool setWinSize(int lines, int columns);
    bool setWinSize(const QSize &size);
    bool setWinSize(const QSize &size, const QSize &pixelSize);
    bool setPixelSize(const QSize &pixelSize);
    bool setEcho(bool echo);
    bool isEchoEnabled() const;

    bool getWinSize(int *lines, int *columns, int *height = nullptr, int *width = nullptr) const;
    QSize winSize() const;
    QSize pixelSize() const;
    int foregroundProcessGroup() const;
    bool setUtf8Mode(bool on);
    bool isUtf8Mode() const;

    const char *ttyName() const;
    QString slaveName() const;
    int masterFd() const;
    int slaveFd() const;

protected:
    // Takes ownership of d, which may be a subclass record, as VoPtyPrivate's destructor is
    // virtual.
    VOPTY_NO_EXPORT explicit VoPty(VoPtyPrivate *d);

    const QScopedPointer<VoPtyPrivate> d_ptr;

private:
    Q_DISABLE_COPY(VoPty)
    Q_DECLARE_PRIVATE(VoPty)
};

#endif // VOPTY_H
