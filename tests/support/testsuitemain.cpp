// The main() of a test suite (testsuite.h):
//
//   <suite> <test name> [Qt Test arguments...]
//
// runs the one test of the suite registered under that name, as its own program would.

#include "testsuite.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

std::map<std::string, vantor_suite::Factory> &registry()
{
    static std::map<std::string, vantor_suite::Factory> tests;
    return tests;
}

} // namespace

int vantor_suite::add(const char *name, Factory make)
{
    registry()[name] = make;
    return 0;
}

int main(int argc, char *argv[])
{
    const auto test = argc >= 2 ? registry().find(argv[1]) : registry().end();
    if (test == registry().end()) {
        std::fprintf(stderr, "usage: %s <test> [Qt Test arguments]; the tests here:\n", argv[0]);
        for (const auto &entry : registry())
            std::fprintf(stderr, "  %s\n", entry.first.c_str());
        return 2;
    }
    // What QTEST_MAIN does for a program of its own.
    QApplication::setAttribute(Qt::AA_Use96Dpi, true);
    QApplication app(argc, argv);
    std::vector<char *> arguments{argv[0]};
    for (int i = 2; i < argc; ++i)
        arguments.push_back(argv[i]);
    const std::unique_ptr<QObject> object(test->second());
    return QTest::qExec(object.get(), int(arguments.size()), arguments.data());
}
