/*
 * Builds a real MainWindow in each test, finds its widgets by object name and checks layout,
 * window flags, texts in two languages, reactions to session signals and mouse handling. The
 * window is a local of the test function, so no position, text or session state passes from one
 * row to the next. Tests that depend on laid-out positions or on the window system show the window
 * and wait until it is exposed first. Mouse drags are sent as hand-made events, button clicks
 * through Qt Test.
 */
#include "dwaterprogress.h"
#include "mainwindow.h"

#include <QFontDatabase>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

// Qt Test keeps column values by meta type, so the button column of dragging_data() needs this
// declaration.
Q_DECLARE_METATYPE(Qt::MouseButton)

class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    // Searches all descendants, not just direct children. The result is null unless both the name
    // and the type T match; the default QWidget is enough where only geometry or a click is
    // needed.
    template<typename T = QWidget> static T *child(const MainWindow &window, const char *name)
    {
        return window.findChild<T *>(QString::fromLatin1(name));
    }

    // `button` is the one that changed (NoButton for a move) and `held` the buttons down after the
    // event, as Qt defines them. The position is given in screen coordinates because a drag shifts
    // the widget: the local point is worked out anew from where the widget is now.
    static void sendMouse(QWidget *target, QEvent::Type type, Qt::MouseButton button,
                          Qt::MouseButtons held, const QPoint &screenPos)
    {
        const QPointF local = target->mapFromGlobal(screenPos);
        QMouseEvent event(type, local, local, QPointF(screenPos), button, held, Qt::NoModifier);
        // Delivered before the call returns and through the application object, so event filters
        // and the passing of ignored mouse events to parents work as for real input.
        QApplication::sendEvent(target, &event);
    }

private slots:
    // Qt Test pairs this with widgetTree() by the _data suffix and runs that once per row.
    // Rectangles are relative to the parent named in the row, not to the window.
    void widgetTree_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("parentName");
        QTest::addColumn<QRect>("geometry"); // null: placed by a layout
        QTest::newRow("centralWidget") << "centralWidget"
                                       << "QWidget"
                                       << "MainWindow" << QRect();
        QTest::newRow("Body") << "Body"
                              << "QWidget"
                              << "centralWidget" << QRect();
        QTest::newRow("wgTitle") << "wgTitle"
                                 << "QWidget"
                                 << "Body" << QRect();
        QTest::newRow("btnLogo") << "btnLogo"
                                 << "QPushButton"
                                 << "wgTitle" << QRect();
        QTest::newRow("btnMin") << "btnMin"
                                << "QPushButton"
                                << "wgTitle" << QRect();
        QTest::newRow("btnClose") << "btnClose"
                                  << "QPushButton"
                                  << "wgTitle" << QRect();
        QTest::newRow("wgBody") << "wgBody"
                                << "QWidget"
                                << "Body" << QRect();
        QTest::newRow("waterProgress") << "waterProgress"
                                       << "DWaterProgress"
                                       << "wgBody" << QRect(156, 130, 120, 120);
        QTest::newRow("label_6") << "label_6"
                                 << "QLabel"
                                 << "wgBody" << QRect(6, 10, 421, 25);
        QTest::newRow("label_5") << "label_5"
                                 << "QLabel"
                                 << "wgBody" << QRect(10, 260, 421, 25);
        QTest::newRow("labelSpeed") << "labelSpeed"
                                    << "QLabel"
                                    << "wgBody" << QRect(142, 290, 150, 21);
        QTest::newRow("label_2") << "label_2"
                                 << "QLabel"
                                 << "wgBody" << QRect(20, 440, 401, 40);
    }
    // The window is never shown here: rectangles set by hand hold without that, while those a
    // layout assigns are not settled yet and are left out.
    void widgetTree()
    {
        QFETCH(QString, name);
        QFETCH(QString, className);
        QFETCH(QString, parentName);
        QFETCH(QRect, geometry);

        MainWindow window;
        QCOMPARE(window.objectName(), QString("MainWindow"));
        QCOMPARE(window.centralWidget(), child(window, "centralWidget"));
        auto *widget = window.findChild<QWidget *>(name);
        QVERIFY(widget);
        // The search above accepts any subclass of QWidget; the class name pins down the exact
        // one, so a plain QWidget named waterProgress would fail.
        QCOMPARE(widget->metaObject()->className(), className);
        QCOMPARE(widget->parentWidget()->objectName(), parentName);
        // A default QRect has width and height 0, which isNull() reports as true.
        if (!geometry.isNull()) {
            QCOMPARE(widget->geometry(), geometry);
        }
    }

    void titleStrip()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *logo = child<QPushButton>(window, "btnLogo");
        auto *minimize = child<QPushButton>(window, "btnMin");
        auto *close = child<QPushButton>(window, "btnClose");
        QCOMPARE(child(window, "wgTitle")->height(), 32);
        QCOMPARE(minimize->size(), QSize(32, 32));
        QCOMPARE(close->size(), QSize(32, 32));
        QVERIFY(logo->x() < minimize->x());
        // QRect::right() is x + width - 1, the last column inside, so a strict comparison allows
        // touching but no overlap.
        QVERIFY(minimize->geometry().right() < close->x());
        // Flush with the right edge: a button 32 wide at x = 400 ends at column 431, which fits a
        // strip 432 wide.
        QCOMPARE(close->geometry().right(), child(window, "wgTitle")->width() - 1);

        QVERIFY(logo->text().isEmpty());
        QVERIFY(!logo->icon().isNull());
        QCOMPARE(logo->iconSize(), QSize(28, 20));

        // The icon font is compiled in and really holds the two symbols.
        QCOMPARE(close->text(), QString(QChar(0xF00D)));
        QCOMPARE(minimize->text(), QString(QChar(0xF068)));
        for (QPushButton *button : {close, minimize}) {
            // family() repeats the name that was asked for even if no such font is installed,
            // hence the look-up of the glyph itself below.
            QCOMPARE(button->font().family(), QString("FontAwesome"));
            QCOMPARE(button->font().pointSize(), 10);
            QVERIFY(QFontMetrics(button->font()).inFont(button->text().at(0)));
        }
    }

    void frame()
    {
        MainWindow window;
        // Compares the whole set, so an additional flag fails the test just as a missing one does.
        QCOMPARE(window.windowFlags(), Qt::Window | Qt::FramelessWindowHint |
                                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
        QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
        // An unknown property yields an invalid QVariant, which differs from true, so this also
        // checks that the property exists.
        QCOMPARE(window.property("CanMove"), QVariant(true));
        QCOMPARE(window.minimumSize(), QSize(554, 650));
        QCOMPARE(window.maximumSize(), QSize(554, 650));

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Equal minimum and maximum sizes make resize() clamp the request: 800 x 800 ends as 554 x
        // 650.
        window.resize(800, 800);
        QCOMPARE(window.size(), QSize(554, 650));
    }

    // The Chinese row runs without a translator and so expects the source strings; the English row
    // expects what en.qm makes of them.
    void texts_data()
    {
        QTest::addColumn<bool>("english");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("hint");
        QTest::newRow("Chinese") << false << "更新助手"
                                 << "正在获取文件信息"
                                 << "正在连接服务器..."
                                 << "更新过程中请暂时不要使用Vantor软件并保持网络畅通";
        QTest::newRow("English")
            << true << "Update Assistant"
            << "Fetching file info..."
            << "Connecting to server..."
            << "Please do not use Vantor during the update and keep the network connected";
    }
    void texts()
    {
        QFETCH(bool, english);
        QFETCH(QString, title);
        QFETCH(QString, headline);
        QFETCH(QString, status);
        QFETCH(QString, hint);

        QTranslator translator;
        // Must come before the window is constructed: a translation is looked up when the text is
        // requested, and labels already filled keep their old text unless they are set again.
        if (english) {
            QVERIFY(translator.load(":/en.qm"));
            QCoreApplication::installTranslator(&translator);
        }
        MainWindow window;
        window.show();
        QCOMPARE(window.windowTitle(), title);
        QCOMPARE(child<QLabel>(window, "label_6")->text(), headline);
        QCOMPARE(child<QLabel>(window, "label_5")->text(), status);
        QCOMPARE(child<QLabel>(window, "label_2")->text(), hint);
        auto *speed = child<QLabel>(window, "labelSpeed");
        // isVisible() is true only once the window itself is shown. The label takes its place from
        // the start, though there is no speed to report yet.
        QVERIFY(speed->isVisible());
        QVERIFY(speed->text().isEmpty());
        // Keeps English out of the tests that follow. For the Chinese row nothing was installed
        // and the call has no effect.
        QCoreApplication::removeTranslator(&translator);
    }

    // The timer is looked up as a child of the gauge and must already run although the window is
    // not shown. 33 ms gives about 30 steps a second.
    void gaugeIsAnimated()
    {
        MainWindow window;
        auto *gauge = child<DWaterProgress>(window, "waterProgress");
        auto *timer = gauge->findChild<QTimer *>();
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 33);
    }

    // The window shows what its session says, closes without asking while nothing is being
    // updated, and ends the program when the session has ended.
    void showsItsSession()
    {
        MainWindow window;
        UpdateSession *session = window.session();
        // The test speaks in the session's place, without starting it. The comparisons follow with
        // no event loop in between, so the window has to update its widgets during the emit.
        emit session->headlineChanged("headline");
        emit session->statusChanged("status");
        emit session->speedChanged("1.0 MB/s");
        emit session->progressChanged(42);
        QCOMPARE(child<QLabel>(window, "label_6")->text(), QString("headline"));
        QCOMPARE(child<QLabel>(window, "label_5")->text(), QString("status"));
        QCOMPARE(child<QLabel>(window, "labelSpeed")->text(), QString("1.0 MB/s"));
        QCOMPARE(child<DWaterProgress>(window, "waterProgress")->value(), 42);

        QCOMPARE(session->state(), UpdateSession::State::Idle);
        window.show();
        // close() returns false if the window rejects the close event, as it would to keep an
        // update going.
        QVERIFY(window.close());

        // Deferred until exec() is running, since asking an event loop to exit before it has
        // started has no effect.
        QTimer::singleShot(0, session, [session] { emit session->ended(SessionEnding()); });
        // Ends the loop with code 1 after 10 seconds, so a window that ignores the signal fails
        // the comparison with 0 instead of hanging the test.
        QTimer limit;
        connect(&limit, &QTimer::timeout, this, [] { QCoreApplication::exit(1); });
        limit.start(10000);
        QCOMPARE(QCoreApplication::exec(), 0);
    }

    // Labels, gauge and empty body serve as handles for the left button, while a push button keeps
    // its press for itself. In the last row a right click in the middle of a left drag ends the
    // drag.
    void dragging_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<bool>("otherButtonReleased");
        QTest::addColumn<bool>("moves");
        QTest::newRow("left on the headline") << "label_6" << Qt::LeftButton << false << true;
        QTest::newRow("left on the gauge") << "waterProgress" << Qt::LeftButton << false << true;
        QTest::newRow("left on the empty body") << "wgBody" << Qt::LeftButton << false << true;
        QTest::newRow("right on the headline") << "label_6" << Qt::RightButton << false << false;
        QTest::newRow("left on the logo button") << "btnLogo" << Qt::LeftButton << false << false;
        QTest::newRow("another button released") << "label_6" << Qt::LeftButton << true << false;
    }
    void dragging()
    {
        QFETCH(QString, target);
        QFETCH(Qt::MouseButton, button);
        QFETCH(bool, otherButtonReleased);
        QFETCH(bool, moves);

        MainWindow window;
        window.move(100, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A window manager may place the window late; the screen coordinates below are right only
        // once it has arrived.
        QTRY_COMPARE(window.pos(), QPoint(100, 80));

        auto *widget = window.findChild<QWidget *>(target);
        QVERIFY(widget);
        // Fixed in screen coordinates before anything moves, so later positions are offsets from
        // the same point.
        const QPoint press = widget->mapToGlobal(widget->rect().center());
        const QPoint delta(30, -20);
        sendMouse(widget, QEvent::MouseButtonPress, button, button, press);
        if (otherButtonReleased) {
            // The held set includes the right button on its press and no longer on its release,
            // while the left stays down throughout.
            sendMouse(widget, QEvent::MouseButtonPress, Qt::RightButton,
                      Qt::LeftButton | Qt::RightButton, press);
            sendMouse(widget, QEvent::MouseButtonRelease, Qt::RightButton, Qt::LeftButton, press);
        }
        // The move carries the button held since the press.
        sendMouse(widget, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, press + delta);

        // In the moving rows (100, 80) plus (30, -20) gives (130, 60).
        const QPoint expected = moves ? QPoint(100, 80) + delta : QPoint(100, 80);
        QTRY_COMPARE(window.pos(), expected);
        sendMouse(widget, QEvent::MouseButtonRelease, button, Qt::NoButton, press + delta);

        // Once released, moving the mouse (even with the left button down again somewhere
        // else, as by another application) leaves the window where it is.
        sendMouse(widget, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, press + 2 * delta);
        // Lets a move that is still pending take effect before the single comparison; a drag still
        // active would have brought the window to (160, 40).
        QCoreApplication::processEvents();
        QCOMPARE(window.pos(), expected);
    }

    // Minimizing comes first because the window has to be restored before the close button can be
    // clicked. Both effects are polled for, as the window system may apply them later.
    void buttons()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTest::mouseClick(child(window, "btnMin"), Qt::LeftButton);
        QTRY_VERIFY(window.isMinimized());

        window.showNormal();
        QTest::mouseClick(child(window, "btnClose"), Qt::LeftButton);
        QTRY_VERIFY(!window.isVisible());
    }
};

// Creates the application object, then runs the private slots. The moc output is included below
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
