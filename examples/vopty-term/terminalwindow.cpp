// SPDX-License-Identifier: LGPL-2.1-or-later

#include "terminalwindow.h"

#include <voptyprocess.h>

#include <QtCore/QSignalBlocker>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace {

// A little longer than the library's grace between SIGHUP and the kill
// (1000 ms): a child that cannot even be reaped then is given up.
constexpr int EndGraceMs = 2000;

constexpr int TickMs = 10;

} // namespace

TerminalPane::TerminalPane(QWidget *parent)
    : QWidget(parent)
    , m_view(new TerminalView(this))
    , m_scrollBar(new QScrollBar(Qt::Vertical, this))
    , m_searchBar(new QWidget(this))
    , m_searchText(new QLineEdit(m_searchBar))
    , m_regexp(new QToolButton(m_searchBar))
    , m_searchCount(new QLabel(m_searchBar))
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_view, 1);
    row->addWidget(m_scrollBar);
    // A grid of a row or two is still a grid: the bar's arrows do not set
    // the window's least height.
    m_scrollBar->setMinimumHeight(1);
    // Keys are the terminal's, whatever was clicked.
    m_scrollBar->setFocusPolicy(Qt::NoFocus);

    auto *bar = new QHBoxLayout(m_searchBar);
    bar->setContentsMargins(2, 2, 2, 2);
    m_searchText->setPlaceholderText(QStringLiteral("Find in the scrollback"));
    m_regexp->setText(QStringLiteral(".*"));
    m_regexp->setToolTip(QStringLiteral("Regular expression"));
    m_regexp->setCheckable(true);
    auto *previous = new QToolButton(m_searchBar);
    previous->setArrowType(Qt::UpArrow);
    previous->setToolTip(QStringLiteral("Older (Enter)"));
    auto *next = new QToolButton(m_searchBar);
    next->setArrowType(Qt::DownArrow);
    next->setToolTip(QStringLiteral("Newer (Shift+Enter)"));
    auto *close = new QToolButton(m_searchBar);
    close->setText(QStringLiteral("\u00d7"));
    close->setToolTip(QStringLiteral("Close (Escape)"));
    bar->addWidget(m_searchText, 1);
    bar->addWidget(m_regexp);
    bar->addWidget(previous);
    bar->addWidget(next);
    bar->addWidget(m_searchCount);
    bar->addWidget(close);
    m_searchBar->hide();

    setLayout(row);
    // The search bar floats over the view's top right corner, as a
    // popup would: showing it must not change the grid, which the program
    // would see as a resize.
    m_searchBar->setAutoFillBackground(true);
    m_searchBar->raise();

    // The bar's top is the oldest line kept, its bottom the screen.
    connect(m_view, &TerminalView::scrolled, this, &TerminalPane::syncScrollBar);
    connect(m_view, &TerminalView::screenUpdated, this, &TerminalPane::syncScrollBar);
    connect(m_scrollBar, &QScrollBar::valueChanged, this, [this](int value) {
        if (!m_syncing)
            m_view->setScrollOffset(m_scrollBar->maximum() - value);
    });
    connect(m_searchText, &QLineEdit::textEdited, this, [this] { runSearch(true); });
    connect(m_regexp, &QToolButton::toggled, this, [this] { runSearch(true); });
    connect(previous, &QToolButton::clicked, this, [this] { searchNext(true); });
    connect(next, &QToolButton::clicked, this, [this] { searchNext(false); });
    connect(close, &QToolButton::clicked, this, [this] {
        m_searchBar->hide();
        m_view->clearSearch();
        m_view->setFocus();
    });
    m_searchText->installEventFilter(this);
    syncScrollBar();
}

void TerminalPane::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeSearchBar();
}

void TerminalPane::placeSearchBar()
{
    const QSize hint = m_searchBar->sizeHint();
    const int width = std::min(std::max(hint.width(), 320), m_view->width());
    m_searchBar->setGeometry(m_view->width() - width, 0, width, hint.height());
}

bool TerminalPane::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_searchText && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            searchNext(!(key->modifiers() & Qt::ShiftModifier));
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            m_searchBar->hide();
            m_view->clearSearch();
            m_view->setFocus();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TerminalPane::syncScrollBar()
{
    m_syncing = true;
    const int limit = m_view->scrollLimit();
    m_scrollBar->setRange(0, limit);
    m_scrollBar->setPageStep(m_view->rows());
    m_scrollBar->setValue(limit - m_view->scrollOffset());
    m_syncing = false;
}

int TerminalPane::scrollBarValue() const
{
    return m_scrollBar->value();
}

int TerminalPane::scrollBarMaximum() const
{
    return m_scrollBar->maximum();
}

void TerminalPane::showSearch()
{
    placeSearchBar();
    m_searchBar->show();
    m_searchBar->raise();
    m_searchText->setFocus();
    m_searchText->selectAll();
}

void TerminalPane::search(const QString &text, bool regularExpression)
{
    placeSearchBar();
    m_searchBar->show();
    m_searchBar->raise();
    m_searchText->setText(text);
    const QSignalBlocker blocker(m_regexp);
    m_regexp->setChecked(regularExpression);
    runSearch(true);
}

// Enter goes further back (older lines), as the search starts from the
// newest: Shift+Enter comes forward again.
void TerminalPane::searchNext(bool backward)
{
    m_view->findNext(backward);
    m_searchCount->setText(m_view->searchSummary());
}

void TerminalPane::runSearch(bool backward)
{
    m_view->setSearch(m_searchText->text(), m_regexp->isChecked());
    m_view->findNext(backward);
    m_searchCount->setText(m_view->searchSummary());
}

QString TerminalPane::searchState() const
{
    return m_view->searchSummary();
}

TerminalWindow::TerminalWindow(const Settings &settings, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_tabs(new QTabWidget(this))
    , m_baseFont(settings.font)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tabs);
    m_tabs->setDocumentMode(true);
    m_tabs->setTabsClosable(true);
    m_tabs->setMovable(true);
    m_tabs->setTabBarAutoHide(true);
    m_tabs->setFocusPolicy(Qt::NoFocus);
    m_tabs->tabBar()->setFocusPolicy(Qt::NoFocus);
    connect(m_tabs, &QTabWidget::tabCloseRequested, this, [this](int index) { closeTab(index); });
    connect(m_tabs, &QTabWidget::currentChanged, this, [this] {
        updateTitles();
        if (TerminalView *view = currentView())
            view->setFocus();
    });
    setWindowTitle(QStringLiteral("vopty-term"));

    m_tick.setInterval(TickMs);
    connect(&m_tick, &QTimer::timeout, this, [this] {
        for (auto it = m_closing.begin(); it != m_closing.end(); ++it)
            ++it.value();
    });
}

TerminalWindow::~TerminalWindow()
{
    // What is still ending is ended now, the wait included: the loop has
    // gone with the window.
    const QList<VoPtyProcess *> closing = m_closing.keys();
    m_closing.clear();
    qDeleteAll(closing);
}

bool TerminalWindow::newTab(const QString &command)
{
    auto *pane = new TerminalPane;
    TerminalView *view = pane->view();
    view->setHold(m_settings.hold);
    view->setScrollbackLines(m_settings.scrollback);
    view->setColorScheme(m_settings.scheme);
    view->setTerminalFont(currentView() ? currentView()->terminalFont() : m_baseFont);
    view->setAlternateScroll(m_settings.alternateScroll);
    view->setPrintUrls(m_settings.printUrls);
    // The first tab sizes the window for its grid; a new one gets the grid
    // of the tab before, the window growing for the tab bar that comes with
    // the second.
    const int columns = currentView() ? currentView()->columns() : m_settings.columns;
    const int rows = currentView() ? currentView()->rows() : m_settings.rows;
    const int index = m_tabs->addTab(pane, QStringLiteral("vopty-term"));
    m_tabs->setCurrentIndex(index);
    setGridSize(columns, rows);

    connect(view, &TerminalView::screenUpdated, this, &TerminalWindow::screenUpdated);
    connect(view, &TerminalView::titleChanged, this, &TerminalWindow::updateTitles);
    connect(view, &TerminalView::ended, this, [this, pane](int status) { tabEnded(pane, status); });
    connect(view, &TerminalView::shortcut, this, &TerminalWindow::shortcut);

    const QString program = command.isEmpty() ? m_settings.program : QStringLiteral("/bin/sh");
    const QStringList arguments = command.isEmpty() ? m_settings.arguments : QStringList{QStringLiteral("-c"), command};
    if (!view->start(program, arguments)) {
        m_error = view->process()->errorString();
        m_tabs->removeTab(m_tabs->indexOf(pane));
        delete pane;
        return false;
    }
    view->setFocus();
    updateTitles();
    return true;
}

int TerminalWindow::tabCount() const
{
    return m_tabs->count();
}

int TerminalWindow::currentTab() const
{
    return m_tabs->currentIndex();
}

void TerminalWindow::setCurrentTab(int index)
{
    m_tabs->setCurrentIndex(index);
}

TerminalPane *TerminalWindow::currentPane() const
{
    return qobject_cast<TerminalPane *>(m_tabs->currentWidget());
}

TerminalView *TerminalWindow::currentView() const
{
    TerminalPane *pane = currentPane();
    return pane ? pane->view() : nullptr;
}

QStringList TerminalWindow::tabTitles() const
{
    QStringList titles;
    for (int i = 0; i < m_tabs->count(); ++i)
        titles.append(m_tabs->tabText(i));
    return titles;
}

void TerminalWindow::updateTitles()
{
    for (int i = 0; i < m_tabs->count(); ++i) {
        auto *pane = qobject_cast<TerminalPane *>(m_tabs->widget(i));
        const QString title = pane->view()->title();
        m_tabs->setTabText(i, title.isEmpty() ? QStringLiteral("vopty-term") : title);
        m_tabs->setTabToolTip(i, title);
    }
    const TerminalView *view = currentView();
    setWindowTitle(view && !view->title().isEmpty() ? view->title() : QStringLiteral("vopty-term"));
}

void TerminalWindow::setGridSize(int columns, int rows)
{
    TerminalView *view = currentView();
    if (!view)
        return;
    // What the window has around the view (the tab bar, the scroll bar)
    // stays; the view gets the grid's pixels.
    layout()->activate();
    const QSize frame = size() - view->size();
    resize(view->sizeForGrid(columns, rows) + frame);
    layout()->activate();
    for (int i = 0; i < m_tabs->count(); ++i)
        qobject_cast<TerminalPane *>(m_tabs->widget(i))->view()->syncGridToSize();
}

void TerminalWindow::changeFontSize(int steps)
{
    TerminalView *view = currentView();
    if (!view)
        return;
    m_fontDelta = steps == 0 ? 0 : m_fontDelta + steps;
    QFont font = m_baseFont;
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(4, font.pixelSize() + m_fontDelta));
    else
        font.setPointSizeF(std::max(3.0, font.pointSizeF() + m_fontDelta));
    // Every tab keeps its grid: the window grows or shrinks around it, as
    // xterm's does.
    const int columns = view->columns();
    const int rows = view->rows();
    for (int i = 0; i < m_tabs->count(); ++i)
        qobject_cast<TerminalPane *>(m_tabs->widget(i))->view()->setTerminalFont(font);
    setGridSize(columns, rows);
}

void TerminalWindow::shortcut(const QString &name)
{
    auto *view = qobject_cast<TerminalView *>(sender());
    if (name == QLatin1String("new-tab")) {
        if (!newTab())
            qWarning("vopty-term: cannot open a tab: %s", qPrintable(m_error));
    } else if (name == QLatin1String("close-tab")) {
        for (int i = 0; i < m_tabs->count(); ++i) {
            if (qobject_cast<TerminalPane *>(m_tabs->widget(i))->view() == view)
                closeTab(i);
        }
    } else if (name == QLatin1String("find")) {
        if (auto *pane = qobject_cast<TerminalPane *>(view->parentWidget()))
            pane->showSearch();
    } else if (name == QLatin1String("font-bigger")) {
        changeFontSize(1);
    } else if (name == QLatin1String("font-smaller")) {
        changeFontSize(-1);
    } else if (name == QLatin1String("font-reset")) {
        changeFontSize(0);
    }
}

void TerminalWindow::closeTab(int index)
{
    if (index < 0 || index >= m_tabs->count())
        return;
    const int closing = m_closing.size();
    removeTab(index, true);
    if (m_closing.size() > closing)
        ++m_returnedFirst;
}

void TerminalWindow::removeTab(int index, bool hangUp)
{
    auto *pane = qobject_cast<TerminalPane *>(m_tabs->widget(index));
    TerminalView *view = pane->view();
    const bool last = m_tabs->count() == 1;
    const int status = view->exitStatus();
    VoPtyProcess *process = view->takeProcess();
    m_tabs->removeTab(index);
    pane->deleteLater();
    if (process) {
        if (hangUp && process->state() != QProcess::NotRunning)
            endProcess(process);
        else
            delete process;
    }
    if (last)
        m_lastStatus = status;
    maybeEnd();
}

void TerminalWindow::maybeEnd()
{
    if (m_ended || !m_closing.isEmpty())
        return;
    for (int i = 0; i < m_tabs->count(); ++i) {
        if (!qobject_cast<TerminalPane *>(m_tabs->widget(i))->view()->hasEnded())
            return;
    }
    m_ended = true;
    Q_EMIT ended(m_lastStatus);
}

// The non-blocking end of a terminal: SIGHUP to its session now, the kill
// after the library's grace from the event loop, and the process deleted
// once it has finished (or, should it never be reaped, after a grace of
// ours).
void TerminalWindow::endProcess(VoPtyProcess *process)
{
    process->setParent(this);
    m_closing.insert(process, 0);
    m_tick.start();
    auto gone = [this, process] {
        if (!m_closing.contains(process))
            return;
        m_closingTicks.append(m_closing.take(process));
        if (m_closing.isEmpty())
            m_tick.stop();
        process->deleteLater();
        if (m_closing.isEmpty() && m_closingWindow)
            close();
        maybeEnd();
    };
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, gone);
    QTimer::singleShot(EndGraceMs, process, gone);
    process->hangUp();
}

void TerminalWindow::tabEnded(TerminalPane *pane, int status)
{
    const int index = m_tabs->indexOf(pane);
    if (index < 0)
        return;
    m_lastStatus = status;
    // With --hold the tab stays and says how its program ended; else it
    // closes, but for the last, which stays for the window's own end (its
    // screen may still be dumped).
    if (m_settings.hold || m_tabs->count() == 1) {
        updateTitles();
        maybeEnd();
        return;
    }
    removeTab(index, false);
}

void TerminalWindow::closeEvent(QCloseEvent *event)
{
    // Every tab hung up; the window goes once their children have.
    m_closingWindow = true;
    while (m_tabs->count() > 0)
        removeTab(0, true);
    if (!m_closing.isEmpty()) {
        hide();
        event->ignore();
        return;
    }
    event->accept();
    QWidget::closeEvent(event);
}
