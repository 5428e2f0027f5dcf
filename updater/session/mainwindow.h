#pragma once

#include <QMainWindow>
#include <QPoint>

namespace Ui {
class MainWindow;
}

// The updater's only window and the owner of the one update session of the process: a
// small, fixed-size, frameless window that is dragged by any place outside its buttons.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Drags every watched object that carries the property "CanMove" = true with the left
    // mouse button; the window watches itself.
    bool eventFilter(QObject *watched, QEvent *event) override;

public slots:
    // Starts the session; queued once by main on the first turn of the event loop.
    void startManifestRequest();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void setUpWindow();

    Ui::MainWindow *ui = nullptr;
    QPoint m_dragOffset;
    bool m_dragging = false;
};
