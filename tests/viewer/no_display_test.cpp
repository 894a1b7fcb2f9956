// The real program started where no display can be opened: one line on
// standard error that says what to do, and exit code 1 (not Qt's abort).
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

class NoDisplayTest : public QObject {
  Q_OBJECT

 private slots:
  // One row leaves DISPLAY unset. The other points it at a display number with no server behind
  // it.
  void endsWithOneLine_data() {
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("named");
    QTest::newRow("DISPLAY not set") << QString() << QStringLiteral("DISPLAY is not set");
    QTest::newRow("no server at the display")
        << QStringLiteral(":4711") << QStringLiteral("DISPLAY :4711 cannot be opened");
  }

  void endsWithOneLine() {
    QFETCH(QString, display);
    QFETCH(QString, named);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Every variable that could lead Qt to a display or to another platform is removed, so the
    // program sees only the row's DISPLAY.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY"})
      environment.remove(QLatin1String(name));
    if (!display.isEmpty()) environment.insert(QStringLiteral("DISPLAY"), display);
    QProcess pelora;
    pelora.setProcessEnvironment(environment);
    // PELORA_EXE is a macro naming the program to run, and it is given a results file name as its
    // argument.
    pelora.start(QStringLiteral(PELORA_EXE), {QStringLiteral("kelvarin.rst")});
    QVERIFY(pelora.waitForFinished(30000));
    const QString errors = QString::fromLocal8Bit(pelora.readAllStandardError());
    // A normal exit with code 1 rather than a crash. A single newline in the output means exactly
    // one line was written.
    QCOMPARE(pelora.exitStatus(), QProcess::NormalExit);
    QCOMPARE(pelora.exitCode(), 1);
    QCOMPARE(errors.count(QLatin1Char('\n')), 1);
    QVERIFY2(errors.startsWith(QStringLiteral("Pelora: a display is needed")) &&
                 errors.contains(named) && errors.contains(QStringLiteral("xvfb-run")) &&
                 errors.contains(QStringLiteral("ssh -X")),
             qPrintable(errors));
    QVERIFY(pelora.readAllStandardOutput().isEmpty());
  }
};

// This test starts no display of its own, so a guiless application suffices.
QTEST_GUILESS_MAIN(NoDisplayTest)
#include "no_display_test.moc"
