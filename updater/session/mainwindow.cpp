#include "mainwindow.h"

#include <QCoreApplication>
#include <QLabel>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QCoreApplication::translate("UPDATE", "更新助手"));
    setCentralWidget(new QLabel(QCoreApplication::translate("UPDATE", "正在连接服务器..."), this));
    resize(554, 650);
}

MainWindow::~MainWindow() = default;

void MainWindow::startManifestRequest() {}
