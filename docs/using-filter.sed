# Doxygen's input filter for the headers: a using-declaration that only keeps
# a Qt base's overloads callable (using QProcess::start;) would otherwise
# make the base's members undocumented members of the derived class, now
# that the manual knows Qt's classes. They are listed under "inherited from"
# instead. The line stays, empty, so that line numbers hold.
s/^[[:space:]]*using[[:space:]]\{1,\}Q[A-Za-z]*::[A-Za-z_]*;.*$//
