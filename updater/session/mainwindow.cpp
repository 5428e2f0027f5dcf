#include "mainwindow.h"

#include "deploymentprofile.h"
#include "dwaterprogress.h"
#include "messageboxes.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QMouseEvent>

namespace {

const char kMainStyleSheet[] = R"(#Body{
background-image: url();
}
QMainWindow{
/*border:1px solid rgb(247, 115, 7);*/
}
QWidget#centralWidget{
/*border:1px solid rgb(235, 235,235);*/
border-radius:5px;
background-image: url(:/images/bg.png);
}
QWidget#wgTitle{
border-top-left-radius:5px;
border-top-right-radius:5px;
}
QWidget#wgBody{
border-bottom-left-radius:5px;border-bottom-right-radius:5px;
}
QPushButton#btnLogo,QPushButton#btnMin,QPushButton#btnClose{
border-radius:0px;
background-color:rgba(0,0,0,0);
border-style:none;
outline: none;
}
QPushButton#btnClose:hover{
background-color:qlineargradient(spread:pad,x1:0,y1:1,x2:0,y2:0,stop:0 rgba(238,0,0,128),stop:1 rgba(238,44,44,255));
}
QPushButton#btnMin:hover{
background-color:qlineargradient(spread:pad,x1:0,y1:1,x2:0,y2:0,stop:0 rgba(235, 235, 235, 255), stop:1 rgba(214, 214, 214, 255));
})";

// Code points of the compiled-in icon font (Font Awesome 4).
constexpr char16_t kIconClose = 0xF00D;    // a cross
constexpr char16_t kIconMinimize = 0xF068; // a minus

const char kIconFontResource[] = ":/font/fontawesome-webfont.ttf";
const char kCanMoveProperty[] = "CanMove";

// The family of the icon font, registered once per process; empty if it cannot be loaded.
QString iconFontFamily()
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kIconFontResource));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

QString infoTitle()
{
    return QCoreApplication::translate("QObject", "提示");
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), m_session(new UpdateSession(this, this))
{
    ui->setupUi(this);
    // Kept here rather than in the form, so that the style has one source.
    setStyleSheet(QString::fromUtf8(kMainStyleSheet));
    connect(ui->btnClose, &QPushButton::clicked, this, &QWidget::close);
    connect(ui->btnMin, &QPushButton::clicked, this, &QWidget::showMinimized);

    setUpWindow();

    connect(m_session, &UpdateSession::headlineChanged, ui->label_6, &QLabel::setText);
    connect(m_session, &UpdateSession::statusChanged, ui->label_5, &QLabel::setText);
    connect(m_session, &UpdateSession::speedChanged, ui->labelSpeed, &QLabel::setText);
    connect(m_session, &UpdateSession::progressChanged, ui->waterProgress,
            &DWaterProgress::setValue);
    // Every ending of the session ends the program, here and nowhere else.
    connect(m_session, &UpdateSession::ended, this, [] { QCoreApplication::quit(); });
}

MainWindow::~MainWindow()
{
    // The session stops while the window is whole: as a child it would go only after the
    // window's own members.
    delete m_session;
    delete ui;
}

void MainWindow::setUpWindow()
{
    // No minimise or maximise hint: the window minimises through its own button only.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(width(), height());
    // The rounded, shadowed outline comes from the background picture's alpha channel.
    setAttribute(Qt::WA_TranslucentBackground);
    installEventFilter(this);
    setProperty(kCanMoveProperty, true);

    const QString family = iconFontFamily();
    if (!family.isEmpty()) {
        QFont iconFont(family);
        iconFont.setPointSize(10);
        ui->btnClose->setFont(iconFont);
        ui->btnMin->setFont(iconFont);
        ui->btnClose->setText(QString(QChar(kIconClose)));
        ui->btnMin->setText(QString(QChar(kIconMinimize)));
    } else {
        // Without the icon font its code points would show as empty boxes.
        ui->btnClose->setText(QStringLiteral("\u00D7"));
        ui->btnMin->setText(QStringLiteral("\u2212"));
    }

    setWindowTitle(QCoreApplication::translate("UPDATE", "更新助手"));
    ui->label_6->setText(QCoreApplication::translate("UPDATE", "正在获取文件信息"));
    ui->label_5->setText(QCoreApplication::translate("UPDATE", "正在连接服务器..."));
    ui->label_2->setText(
        QCoreApplication::translate("UPDATE", "更新过程中请暂时不要使用%1软件并保持网络畅通")
            .arg(g_productName));

    ui->waterProgress->start();
    ui->waterProgress->setValue(0);

    ui->labelSpeed->setVisible(true);
    ui->labelSpeed->clear();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    const QVariant canMove = watched->property(kCanMoveProperty);
    if (widget == nullptr || canMove.userType() != QMetaType::Bool || !canMove.toBool()) {
        return QMainWindow::eventFilter(watched, event);
    }

    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) {
            break;
        }
        m_dragging = true;
        m_dragOffset = mouse->screenPos().toPoint() - widget->pos();
        return true;
    }
    case QEvent::MouseButtonRelease:
        m_dragging = false;
        return true;
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!m_dragging || !(mouse->buttons() & Qt::LeftButton)) {
            break;
        }
        widget->move(mouse->screenPos().toPoint() - m_dragOffset);
        return true;
    }
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::startManifestRequest()
{
    m_session->startManifestRequest();
}

void MainWindow::inform(const QString &text)
{
    showInfoBox(this, infoTitle(), text);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_session->isUpdating()) {
        event->accept();
        return;
    }
    if (askYesNo(this, infoTitle(),
                 QCoreApplication::translate("UPDATE", "正在更新中,是否终止并退出?")) !=
        QMessageBox::Yes) {
        event->ignore();
        return;
    }
    m_session->cancel();
    event->accept();
}
