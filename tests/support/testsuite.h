#pragma once

// In the Windows trees every test program links Qt statically (some 20 MB each), so there the
// Qt tests of a subsystem are linked into one program, a suite. This header is put in front
// of each test file of a suite: the test's usual QTEST_*MAIN line then registers its test
// object under the test's name instead of defining main(), and testsuitemain.cpp runs the
// one that the first argument names. The test files stay as they are.

#include <QtTest>

namespace vantor_suite {

using Factory = QObject *(*)();
int add(const char *name, Factory make);

} // namespace vantor_suite

#define VANTOR_SUITE_ENTRY(TestObject)                                                             \
    static const int vantorSuiteEntry =                                                            \
        vantor_suite::add(VANTOR_TEST_NAME, []() -> QObject * { return new TestObject; });

#undef QTEST_MAIN
#undef QTEST_GUILESS_MAIN
#undef QTEST_APPLESS_MAIN
#define QTEST_MAIN(TestObject) VANTOR_SUITE_ENTRY(TestObject)
#define QTEST_GUILESS_MAIN(TestObject) VANTOR_SUITE_ENTRY(TestObject)
#define QTEST_APPLESS_MAIN(TestObject) VANTOR_SUITE_ENTRY(TestObject)
