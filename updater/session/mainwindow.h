#pragma once

#include "updatesession.h"

#include <QMainWindow>
#include <QPoint>
#include <QString>

namespace Ui {
class MainWindow;
}

// The updater's only window: a small, fixed-size, frameless window that is dragged by any
// place outside its buttons. It shows the one update session of the process (UpdateSession),
// answers its prompts with modal boxes, asks before closing cuts an update short, and quits
// the application when the session has ended.
class MainWindow final : public QMainWindow, private SessionPrompts
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Drags every watched object that carries the property "CanMove" = true with the left
    // mouse button; the window watches itself.
    bool eventFilter(QObject *watched, QEvent *event) override;

    UpdateSession *session() const { return m_session; }

public slots:
    // Starts the session; queued once by main on the first turn of the event loop.
    void startManifestRequest();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void setUpWindow();
    void inform(const QString &text) override;

    Ui::MainWindow *ui = nullptr;
    UpdateSession *m_session = nullptr;
    QPoint m_dragOffset;
    bool m_dragging = false;
};
