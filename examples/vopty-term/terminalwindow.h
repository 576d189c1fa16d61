// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vopty-term's window: tabs, one terminal each, with a scroll bar over the
// scrollback and a search bar. Closing a tab hangs its terminal up and lets
// the child end from the event loop; the window never waits for it.

#ifndef TERMINALWINDOW_H
#define TERMINALWINDOW_H

#include "terminalview.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

class QLabel;
class QLineEdit;
class QScrollBar;
class QTabWidget;
class QToolButton;
class VoPtyProcess;

// One tab: the view, its scroll bar and its search bar.
class TerminalPane : public QWidget
{
    Q_OBJECT
public:
    explicit TerminalPane(QWidget *parent = nullptr);

    TerminalView *view() const { return m_view; }
    void showSearch();
    void search(const QString &text, bool regularExpression);
    void searchNext(bool backward);
    QString searchState() const;
    int scrollBarValue() const;
    int scrollBarMaximum() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeSearchBar();
    void syncScrollBar();
    void runSearch(bool backward);

    TerminalView *m_view;
    QScrollBar *m_scrollBar;
    QWidget *m_searchBar;
    QLineEdit *m_searchText;
    QToolButton *m_regexp;
    QLabel *m_searchCount;
    bool m_syncing = false;
};

class TerminalWindow : public QWidget
{
    Q_OBJECT
public:
    struct Settings
    {
        QString program;
        QStringList arguments;
        bool hold = false;
        int scrollback = 5000;
        int columns = 80; // of the first tab
        int rows = 24;
        QFont font;
        ColorScheme scheme;
        bool alternateScroll = false;
        bool printUrls = false;
    };

    explicit TerminalWindow(const Settings &settings, QWidget *parent = nullptr);
    ~TerminalWindow() override;

    // A new tab running the window's command, or sh -c COMMAND when one is
    // given; false (and the reason in errorString()) when it cannot start.
    bool newTab(const QString &command = QString());
    void closeTab(int index);
    void setCurrentTab(int index);
    int tabCount() const;
    int currentTab() const;
    TerminalView *currentView() const;
    TerminalPane *currentPane() const;
    QString errorString() const { return m_error; }

    // The grid of the current tab, the window sized to fit it.
    void setGridSize(int columns, int rows);
    void changeFontSize(int steps);

    QStringList tabTitles() const;
    // Hung-up terminals whose process is not yet deleted.
    int closingCount() const { return m_closing.size(); }
    // For each closed tab, the turns of a 10 ms timer between its hang-up
    // and its process's deletion: the window's loop ran meanwhile.
    QList<int> closingTicks() const { return m_closingTicks; }
    // Closed tabs whose child was still running when closeTab() returned.
    int closesReturnedFirst() const { return m_returnedFirst; }

Q_SIGNALS:
    void screenUpdated();
    // No tab is left running (every tab closed, or ended and kept) and no
    // closed tab's child is still ending. The status is the last child's.
    void ended(int status);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void tabEnded(TerminalPane *pane, int status);
    void removeTab(int index, bool hangUp);
    void endProcess(VoPtyProcess *process);
    void shortcut(const QString &name);
    void updateTitles();
    void maybeEnd();

    Settings m_settings;
    QTabWidget *m_tabs;
    QString m_error;
    QFont m_baseFont;
    int m_fontDelta = 0;
    bool m_closingWindow = false;
    bool m_ended = false;
    int m_lastStatus = 0;

    QHash<VoPtyProcess *, int> m_closing; // ticks so far
    QList<int> m_closingTicks;
    int m_returnedFirst = 0;
    QTimer m_tick;
};

#endif // TERMINALWINDOW_H
