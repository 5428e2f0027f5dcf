#pragma once

#include <QMainWindow>

// The updater's only window and the owner of the one update session of the process.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

public slots:
    // Starts the session; queued once by main on the first turn of the event loop.
    void startManifestRequest();
};
