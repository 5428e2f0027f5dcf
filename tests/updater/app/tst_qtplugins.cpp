// What the updater's Qt loads, checked in a process set up as main() sets up the updater:
// plugins only from the program's own folder (plus, with a shared Qt, the folder it was
// installed with), whatever the environment names, and every style, image format and icon
// engine that the window needs.

#include "startup.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QImageReader>
#include <QLibraryInfo>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A folder any user could write, named where Qt would otherwise look.
QString g_environmentFolder;

} // namespace

class TestQtPlugins : public QObject
{
    Q_OBJECT

private slots:
    void pluginsOnlyFromTheProgramsFolder()
    {
#if !QT_CONFIG(library)
        QSKIP("This Qt loads no library at run time: every plugin is linked in");
#else
        // Qt adds the program's folder once more when the application object is made.
        QStringList paths = QCoreApplication::libraryPaths();
        paths.removeDuplicates();
        QVERIFY2(!paths.isEmpty(), "no library paths");
        QCOMPARE(QDir(paths.first()), QDir(QCoreApplication::applicationDirPath()));
        QVERIFY2(!paths.contains(QDir::cleanPath(g_environmentFolder)),
                 qPrintable(paths.join(';')));
#ifdef QT_STATIC
        QCOMPARE(paths.size(), 1);
#else
        QCOMPARE(paths,
                 QStringList({paths.first(), QLibraryInfo::location(QLibraryInfo::PluginsPath)}));
#endif
#endif
        QVERIFY(qgetenv("QT_PLUGIN_PATH").isEmpty());
        QVERIFY(qgetenv("QT_QPA_PLATFORM_PLUGIN_PATH").isEmpty());
    }

    void imageFormats_data()
    {
        QTest::addColumn<QByteArray>("format");
        for (const char *format : {"gif", "ico", "jpeg", "png", "svg"})
            QTest::newRow(format) << QByteArray(format);
    }
    void imageFormats()
    {
        QFETCH(QByteArray, format);
        QVERIFY2(QImageReader::supportedImageFormats().contains(format),
                 QImageReader::supportedImageFormats().join(' ').constData());
    }

    void stylesOfTheWindowsBuild()
    {
        const QStringList keys = QStyleFactory::keys();
        QVERIFY2(keys.contains(QStringLiteral("Windows")), qPrintable(keys.join(' ')));
#ifdef Q_OS_WIN
        QVERIFY2(keys.contains(QStringLiteral("windowsvista")), qPrintable(keys.join(' ')));
#endif
    }

    void svgIconEngine()
    {
        const QIcon icon(QStringLiteral(":/images/water_front.svg"));
        QVERIFY(!icon.isNull());
        const QImage image = icon.pixmap(QSize(100, 22)).toImage();
        QVERIFY(!image.isNull());
        QVERIFY(image.pixelColor(50, 20).alpha() > 0);
    }
};

int main(int argc, char *argv[])
{
    QTemporaryDir userFolder;
    g_environmentFolder = userFolder.path();
    qputenv("QT_PLUGIN_PATH", QFile::encodeName(g_environmentFolder));
    qputenv("QT_QPA_PLATFORM_PLUGIN_PATH", QFile::encodeName(g_environmentFolder));
    confinePluginSearch();
    QApplication app(argc, argv);
    TestQtPlugins test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qtplugins.moc"
