// The windows driven as a user would, against the stand-in user API
// (tessora-devcloud) and the stand-in services beside this test binary
// (fake_service.cc), on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <signal.h>

#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "common/http_client.h"
#include "desktop/ui/main_screen.h"
#include "desktop/ui/main_window.h"
#include "desktop/ui/password_entry.h"
#include "desktop/ui/qr_sign_in.h"
#include "desktop/ui/sign_in.h"
#include "desktop/ui/theme.h"
#include "desktop/tests/decode_qr.h"
#include "tests/support/captured_log.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace desktop::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The services' logs go to a temporary folder of the test's own. Set before
// any thread of the test starts.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing_support::TmpdirEnvironment("desktop-window"));

// Overlapping matches count, because the search resumes one character after each hit: "aa" is
// found twice in "aaa". The tests use it on the log to tell a line written once from one that is
// repeated or absent.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs the event loop until pred holds; false after the limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  // The deadline is looked at only after pred has failed, so pred runs at least once whatever the
  // limit. It runs on the test's own thread, about every 10 ms, and may have side effects, such as
  // collecting the texts it sees.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Waiting has to process events: the window lives on this thread, so a plain sleep would hold
    // up its timers, queued calls and repaints, and pred would never change.
    QTest::qWait(10);
  }
  return true;
}

// Receives the links that the program asks the system to open.
class Browser : public QObject {
  Q_OBJECT

 public:
  // Qt finds the handler by the slot's name at run time, so "open" must match the slot below and
  // the class needs Q_OBJECT.
  Browser() { QDesktopServices::setUrlHandler("http", this, "open"); }
  // Gives http links back to the platform. The browser test relies on this: after its Browser
  // objects are gone, opening a link has to fail.
  ~Browser() override { QDesktopServices::unsetUrlHandler("http"); }
  QStringList opened;

 public Q_SLOTS:
  // The encoded form keeps the percent escapes, so a test compares the link as it would be passed
  // on, not a prettified version.
  void open(const QUrl& url) { opened.push_back(url.toString(QUrl::FullyEncoded)); }
};

// Gives each test its own cloud, folders, client and log. Start is separate from SetUp so that a
// test can set faults before registration begins, and it may be called again once the earlier
// window has finished and window_ and app_ are reset.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testing_support::StartDevCloud(cloud_);
    ASSERT_FALSE(base_.empty()) << cloud_->Stderr();
    diskDir_ = std::make_unique<testing_support::TempDir>("desktop-window-disk");
    tunnelDir_ = std::make_unique<testing_support::TempDir>("desktop-window-tunnel");
    disk_ = diskDir_->path();
    tunnelControl_ = tunnelDir_->path();
    client_ = std::make_unique<app::Client>(base_, log_.Logger(), 10s);
  }

  // A test may end with its window open, so the close sequence is run here to its end first. Then
  // the window goes before the Application it refers to, and the folders go last, since the
  // services write into them while they run. window_ is null if SetUp stopped early.
  void TearDown() override {
    if (window_ && !window_->Finished()) {
      window_->close();
      EXPECT_TRUE(eventually([&] { return window_->Finished(); }, 30s));
    }
    window_.reset();
    app_.reset();
    diskDir_.reset();
    tunnelDir_.reset();
  }

  // Opens the main window, which starts registering the box.
  void Start() {
    // Short periods keep the tests quick: with a countdown second of 300 ms, counting down from 5
    // takes about 1.5 s.
    Options options;
    options.periods = {.runningAfter = 100ms, .second = 300ms};
    // The skew is read again at each call, so a test moves the program's time forward by storing a
    // new value, without sleeping. It is atomic so that the clock may be read from another thread
    // meanwhile.
    options.now = [this] { return common::Clock::now() + std::chrono::seconds(clockSkew_.load()); };
    app_ = std::make_unique<Application>(*client_, app::Config{tunnelControl_, base_, kCustomerUI}, log_.Logger(),
                                         options);
    // Load returns an error, which converts to true on failure. The texts have to be there before
    // the window is built, as the tests compare the exact English wording.
    ASSERT_FALSE(app_->Texts().Load());
    window_ = std::make_unique<MainWindow>(*app_, "v1");
    window_->Setup();
    window_->show();
  }

  // Waits for the registration to finish, since the window has no main screen until then. EXPECT
  // is used because ASSERT cannot stand in a function that returns a value; on a timeout the
  // result is null.
  MainScreen* mainScreen() {
    EXPECT_TRUE(eventually([&] { return window_->Screen() != nullptr; })) << log_.Text();
    return window_->Screen();
  }

  // Looks the widget up by its object name in the window as it is now, so a widget of the main
  // screen can be found only after mainScreen() has returned. A missing one is recorded as a
  // failure and gives null.
  template <class T>
  T* find(const char* name) {
    T* w = window_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // Closes the window as its close control does and waits for the end of
  // the close sequence.
  void closeWindow() {
    window_->close();
    ASSERT_TRUE(eventually([&] { return window_->Finished(); }, 30s)) << log_.Text();
  }

  void fault(const std::string& route, unsigned status, int delayMs = 0) {
    auto r = common::HttpClient(10s).Do(
        common::Context(), {"PUT",
                            base_ + "/_test/userapi/faults",
                            {},
                            nlohmann::json{{"route", route}, {"status", status}, {"delay_ms", delayMs}}.dump()});
    ASSERT_TRUE(r && r->status == 204);
  }

  // The predicate also assigns dialog, so the pointer returned is the one last found. Both
  // conditions are needed: the dialog must exist and be shown before a test may answer it.
  QFileDialog* openFolderDialog() {
    QTest::mouseClick(find<QPushButton>("selectDirectory"), Qt::LeftButton);
    QFileDialog* dialog = nullptr;
    EXPECT_TRUE(eventually([&] { return (dialog = window_->findChild<QFileDialog*>()) && dialog->isVisible(); }));
    return dialog;
  }

  void chooseDirectory(const std::string& dir) {
    QFileDialog* dialog = openFolderDialog();
    ASSERT_NE(dialog, nullptr);
    // Opened, with nothing selected in it: the folder itself is the choice.
    dialog->setDirectory(QString::fromStdString(dir));
    // QFileDialog makes accept protected, while QDialog has it public. The cast only gets past the
    // access check; the call is virtual and still runs QFileDialog's own version.
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as its Choose button does
    ASSERT_TRUE(eventually([&] { return window_->Screen()->Started(); })) << log_.Text();
  }

  // The pids the stand-in service of that name wrote, one per start.
  std::vector<pid_t> pids(const std::string& service) {
    // stowd writes to the chosen disk folder and the other service to the tunnel folder. A missing
    // file gives an empty list, so the tests poll this to learn of a start; back() is the latest
    // start.
    std::vector<pid_t> out;
    std::ifstream in((fs::path(service == "stowd" ? disk_ : tunnelControl_) / (service + ".pids")));
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }

  // What the stand-in stowd of the latest start printed about itself.
  std::string stowdOutput() { return testing_support::ReadFile(fs::path(std::getenv("TMPDIR")) / "stowd.log"); }

  // Qt reports a widget as visible only if its parents are shown too. What lies on a tab that is
  // not current is therefore not visible, and a test must select the tab before it expects true.
  bool visible(const char* name) { return find<QWidget>(name)->isVisible(); }

  static constexpr const char* kCustomerUI = "http://customer.test:47030/app";
  // Members are destroyed in reverse order, so the log, declared first, outlives the client, the
  // Application and the window that write to it.
  testing_support::CapturedLog log_;
  std::unique_ptr<testing_support::Process> cloud_;
  std::unique_ptr<testing_support::TempDir> diskDir_, tunnelDir_;
  std::string base_, disk_, tunnelControl_;
  std::unique_ptr<app::Client> client_;
  // Seconds added to the program's clock; the total offset from real time, not a step.
  std::atomic<int64_t> clockSkew_{0};
  std::unique_ptr<Application> app_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowTest, SetupScreenThenMainScreenWithItsTabs) {
  // No fault is set, so the first registration succeeds. Each tab is made current before its
  // widgets are checked for visibility.
  Start();
  EXPECT_EQ(window_->windowTitle(), "Tessora tester (v: v1)");
  EXPECT_EQ(window_->size(), QSize(450, 225));
  // Checked before mainScreen() waits, because the setup page is replaced once the registration is
  // done.
  EXPECT_TRUE(window_->findChild<QWidget*>("setupPage")->isVisible());
  mainScreen();

  auto* tabs = find<QTabWidget>("tabs");
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0), "Setup");
  EXPECT_EQ(tabs->tabText(1), "Credentials");
  EXPECT_EQ(tabs->tabText(2), "Security");
  EXPECT_EQ(tabs->tabPosition(), QTabWidget::North);

  // Setup: only "Select directory" in the status row.
  EXPECT_EQ(find<QLabel>("directoryLabel")->text(), "Directory (not selected)");
  EXPECT_TRUE(visible("selectDirectory"));
  for (const char* hidden :
       {"statusStarting", "statusRunning", "restartButton", "countdownLabel", "signInError", "signInActivity"})
    EXPECT_FALSE(visible(hidden)) << hidden;
  EXPECT_EQ(find<QLabel>("signInTitle")->text(), "Sign in to Tessora");
  EXPECT_EQ(find<QPushButton>("signInBrowser")->text(), "In browser");
  EXPECT_EQ(find<QPushButton>("signInQR")->text(), "By QR code");
  EXPECT_EQ(find<QPushButton>("restartButton")->text(), "Restart");

  // Credentials: the temporary user's login and password.
  tabs->setCurrentIndex(1);
  // The match keeps iterators into login rather than copies, so login has to live unchanged until
  // m[1] is read after the window has closed.
  std::smatch m;
  std::string login = find<QLabel>("loginLabel")->text().toStdString();
  ASSERT_TRUE(std::regex_match(login, m, std::regex("Logged in as: (test-user-[0-9a-f]{8})"))) << login;
  auto* password = find<PasswordDisplay>("userPassword");
  EXPECT_TRUE(password->isVisible());
  // Eight bullet characters: the password is masked until the pointer enters the widget.
  EXPECT_EQ(password->ShownText(), QString(8, QChar(0x2022)));

  // Security: the disk password only once E2E is ticked.
  tabs->setCurrentIndex(2);
  auto* e2e = find<QCheckBox>("e2eCheck");
  EXPECT_EQ(e2e->text(), "Enable additional E2E encryption");
  EXPECT_FALSE(e2e->isChecked());
  EXPECT_FALSE(visible("e2ePasswordLabel"));
  EXPECT_FALSE(visible("diskPassword"));
  e2e->click();
  EXPECT_TRUE(visible("e2ePasswordLabel"));
  EXPECT_TRUE(visible("diskPassword"));
  e2e->click();
  EXPECT_FALSE(visible("diskPassword"));

  closeWindow();
  // The login captured from the label ties the deletion to the user that was shown, and the count
  // of one rules out a second deletion during the close sequence.
  EXPECT_EQ(count(log_.Text(), "msg=\"user is deleted\" login=" + m[1].str()), 1u) << log_.Text();
}

TEST_F(WindowTest, RetryDialogYesRegistersAgainAtOnceWithANewBox) {
  // Only the token request fails, so the first attempt already leaves a registered box behind. The
  // retry must not reuse it, which is why two different ids are expected below.
  fault("GET /box/token", 500);  // the box registers, its token does not come
  Start();
  ASSERT_TRUE(eventually([&] { return window_->RetryDialog() && window_->RetryDialog()->isVisible(); }));
  QMessageBox* dialog = window_->RetryDialog();
  EXPECT_EQ(dialog->windowTitle(), "Initialization error");
  EXPECT_EQ(dialog->text(), "Device registration failed. Do another attempt?");
  EXPECT_NE(log_.Text().find("level=ERROR msg=\"failed to register box\" err=\"register box error: "),
            std::string::npos)
      << log_.Text();

  // The fault has to be lifted before the click, because Yes starts the next attempt at once.
  fault("GET /box/token", 0);
  dialog->button(QMessageBox::Yes)->click();
  mainScreen();
  // A named copy is needed: the regex iterators below point into this string, and a temporary
  // would be gone before the loop reads it.
  std::string text = log_.Text();
  EXPECT_EQ(count(text, "retrying box registration"), 1u);
  std::regex registered("box registered\" id=([0-9a-f-]{36})");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), registered); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  ASSERT_EQ(ids.size(), 2u) << text;
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(WindowTest, RetryDialogNoClosesWithoutDeletingAUser) {
  // The box itself is refused, so no user exists yet and the log must hold neither a deletion nor
  // a failed try at one.
  fault("POST /box", 500);
  Start();
  ASSERT_TRUE(eventually([&] { return window_->RetryDialog() && window_->RetryDialog()->isVisible(); }));
  window_->RetryDialog()->button(QMessageBox::No)->click();
  // Nothing calls close() here: answering No has to run the window to its end by itself.
  ASSERT_TRUE(eventually([&] { return window_->Finished(); })) << log_.Text();
  std::string text = log_.Text();
  EXPECT_EQ(count(text, "app ctx is done, stopping box registration attempts"), 1u) << text;
  EXPECT_EQ(count(text, "deletion"), 0u) << text;
  EXPECT_EQ(count(text, "user is deleted"), 0u) << text;
}

TEST_F(WindowTest, ClosingWhileTheRetryDialogIsOpenIgnoresALaterAnswer) {
  fault("POST /box", 500);
  Start();
  ASSERT_TRUE(eventually([&] { return window_->RetryDialog() && window_->RetryDialog()->isVisible(); }));
  // The close sequence may free the dialog. QPointer turns null in that case, so the checks below
  // hold whether the dialog is gone or only hidden.
  QPointer<QMessageBox> dialog = window_->RetryDialog();
  closeWindow();
  EXPECT_FALSE(dialog && dialog->isVisible());
  // With the fault lifted, a wrongly started retry would succeed and write "box registered", so
  // the zero counts below would catch it.
  fault("POST /box", 0);
  if (dialog) dialog->button(QMessageBox::Yes)->click();
  QTest::qWait(200);
  std::string text = log_.Text();
  EXPECT_EQ(count(text, "retrying box registration"), 0u) << text;
  EXPECT_EQ(count(text, "box registered"), 0u) << text;
}

TEST_F(WindowTest, EmptyBoxTokenKeepsTheSetupScreenAndClosesWithoutDeletion) {
  // A faulted answer carries no X-Box-Token; the sign-up, sent with the
  // empty token, is answered as if it were right.
  fault("GET /box/token", 204);
  fault("POST /box/customer", 201);
  Start();
  // The log is the only sign to wait for, since the screen is meant to stay the same. The further
  // 300 ms give an unwanted main screen or retry dialog time to appear.
  ASSERT_TRUE(eventually([&] { return log_.Text().find("box token is ok") != std::string::npos; }));
  QTest::qWait(300);
  EXPECT_EQ(window_->Screen(), nullptr);
  EXPECT_TRUE(window_->findChild<QWidget*>("setupPage")->isVisible());
  EXPECT_EQ(window_->RetryDialog(), nullptr);
  EXPECT_EQ(count(log_.Text(), "sign-up done"), 1u) << log_.Text();
  closeWindow();
  EXPECT_EQ(count(log_.Text(), "user is deleted"), 0u) << log_.Text();
  EXPECT_EQ(count(log_.Text(), "deletion"), 0u) << log_.Text();
}

TEST_F(WindowTest, CancelledFolderDialogOnlyResizesTheWindow) {
  Start();
  mainScreen();
  QFileDialog* dialog = openFolderDialog();
  ASSERT_NE(dialog, nullptr);
  // Opening the dialog doubles the window from 450x225 to 900x450 to make room for it; cancelling
  // has to undo that.
  EXPECT_EQ(window_->size(), QSize(900, 450));
  EXPECT_EQ(dialog->size(), QSize(900, 450));
  dialog->reject();
  EXPECT_TRUE(eventually([&] { return window_->size() == QSize(450, 225); }));
  EXPECT_EQ(find<QLabel>("directoryLabel")->text(), "Directory (not selected)");
  EXPECT_TRUE(visible("selectDirectory"));
  // The E2E choice is locked only by choosing a folder, so after a cancel it must still be open to
  // change.
  EXPECT_TRUE(find<QCheckBox>("e2eCheck")->isEnabled());
  EXPECT_FALSE(window_->Screen()->Started());
  EXPECT_TRUE(pids("stowd").empty());
}

// With end-to-end encryption ticked before the choice, stowd gets the
// session's disk password; without, the empty text. Either way the box is
// locked once the services run.
TEST_F(WindowTest, E2EChoiceReachesStowdAndIsLockedAfterTheDirectory) {
  for (bool ticked : {true, false}) {
    SCOPED_TRACE(ticked ? "ticked" : "not ticked");
    // The second round runs against the same cloud and folders. The old window has to finish
    // before it is freed, and it is freed before the Application it refers to.
    if (window_) {
      closeWindow();
      window_.reset();
      app_.reset();
      // Without removing the first round's pids and output, the waits below would be met by the
      // old stowd and the second round would check the wrong run.
      fs::remove(fs::path(disk_) / "stowd.pids");
      fs::remove(fs::path(std::getenv("TMPDIR")) / "stowd.log");
    }
    Start();
    mainScreen();
    auto* e2e = find<QCheckBox>("e2eCheck");
    if (ticked) e2e->click();
    auto* disk = find<PasswordDisplay>("diskPassword");
    // The password shows in clear only while the pointer is over it, so an enter event is sent to
    // the widget directly; its tab need not be current for that.
    QEnterEvent in(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(disk, &in);
    const std::string diskPassword = disk->ShownText().toStdString();
    // The size is in UTF-8 bytes. Eight bullets would take 24, so 8 also proves that the text is
    // no longer masked.
    ASSERT_EQ(diskPassword.size(), 8u);

    chooseDirectory(disk_);
    EXPECT_EQ(find<QLabel>("directoryLabel")->text().toStdString(), "Directory: " + disk_);
    EXPECT_FALSE(visible("selectDirectory"));
    EXPECT_FALSE(e2e->isEnabled());
    ASSERT_TRUE(eventually([&] { return !pids("stowd").empty(); }));
    // The pid and the printed environment arrive separately, so a pid alone does not mean the
    // output can be read yet.
    ASSERT_TRUE(eventually([&] { return stowdOutput().find("env DISK_PASSWORD") != std::string::npos; }));
    // The newline ends the match, so in the unticked round it finds only an empty value:
    // "DISK_PASSWORD=" followed by a password would not match.
    EXPECT_NE(stowdOutput().find("env DISK_PASSWORD=" + (ticked ? diskPassword : "") + "\n"), std::string::npos)
        << stowdOutput();
  }
}

TEST_F(WindowTest, StatusRowFollowsEachPhaseAndTheRestartButton) {
  Start();
  mainScreen();
  chooseDirectory(disk_);
  ASSERT_TRUE(eventually([&] { return visible("statusRunning"); })) << log_.Text();
  EXPECT_EQ(find<QLabel>("statusRunning")->text(), "Tessora is running");
  for (const char* hidden : {"selectDirectory", "statusStarting", "restartButton", "countdownLabel"})
    EXPECT_FALSE(visible(hidden)) << hidden;

  // stowd ends: a countdown 5 → 1 beside the restart button.
  std::ofstream(fs::path(disk_) / "stowd.mode") << "exit3";
  // The mode file was written while stowd was already up, so it takes effect at the next start.
  // The pid may be noted later than the running status, hence the wait before the kill.
  ASSERT_TRUE(eventually([&] { return !pids("stowd").empty(); }));
  ASSERT_EQ(kill(pids("stowd").back(), SIGKILL), 0);
  // The restarted stowd exits at once (exit3): a second countdown of 10.
  std::vector<QString> seen;
  const QString second = "Tessora Failed. Retrying in 10 s";
  // Collects each new countdown text once, and only while the label is visible. Polling every 10
  // ms against steps of 300 ms leaves room to see each value; the wait ends at the first text of
  // the second countdown.
  ASSERT_TRUE(eventually([&] {
    QString t = find<QLabel>("countdownLabel")->text();
    if (visible("countdownLabel") && (seen.empty() || seen.back() != t)) seen.push_back(t);
    return !seen.empty() && seen.back() == second;
  })) << log_.Text();
  // Expected in order: 5, 4, 3, 2, 1, then 10. A skipped, repeated or out-of-order value makes the
  // lists differ.
  std::vector<QString> want;
  for (int s = 5; s >= 1; --s) want.push_back(QString("Tessora Failed. Retrying in %1 s").arg(s));
  want.push_back(second);
  EXPECT_EQ(seen, want);
  // One error for the killed stowd and one for its successor, which exited by itself.
  EXPECT_EQ(count(log_.Text(), "msg=\"tessora utils error\" err=\"stowd process error: error from wait: "), 2u)
      << log_.Text();

  // The restart button cuts the countdown short.
  auto* restart = find<QPushButton>("restartButton");
  ASSERT_TRUE(eventually([&] { return restart->isVisible() && restart->isEnabled(); }));
  EXPECT_FALSE(visible("statusStarting"));
  EXPECT_FALSE(visible("statusRunning"));
  // The count is taken before the click so that exactly one more start is expected. The mode file
  // is removed first as well, or the new stowd would exit again and never be reported as running.
  size_t starts = pids("stowd").size();
  std::filesystem::remove(fs::path(disk_) / "stowd.mode");
  restart->click();
  // Disabled within the click itself, so a second press cannot ask for another restart.
  EXPECT_FALSE(restart->isEnabled());
  // Counting down from 10 at 300 ms a step takes about 3 s, so a start within 2 s must come from
  // the button.
  ASSERT_TRUE(eventually([&] { return pids("stowd").size() == starts + 1; }, 2s));  // well before 10 s
  ASSERT_TRUE(eventually([&] { return visible("statusRunning"); }));
  EXPECT_FALSE(visible("restartButton"));
  EXPECT_FALSE(visible("countdownLabel"));
}

TEST_F(WindowTest, ClosingWhileTheServicesRunStopsThemThenDeletesTheUserOnce) {
  Start();
  mainScreen();
  chooseDirectory(disk_);
  ASSERT_TRUE(eventually([&] { return visible("statusRunning"); })) << log_.Text();
  // A loaded machine may report running before a child has noted its pid.
  ASSERT_TRUE(eventually([&] { return !pids("stowd").empty() && !pids("burrowd").empty(); }));
  pid_t stowd = pids("stowd").back(), burrowd = pids("burrowd").back();

  window_->close();
  // close() only begins the sequence. These checks come before the event loop runs again, so they
  // show that the shutdown page replaces the tabs at once and not when the services have stopped.
  EXPECT_TRUE(window_->Closing());
  EXPECT_TRUE(window_->findChild<QWidget*>("shutdownPage")->isVisible());
  EXPECT_EQ(window_->size(), QSize(450, 225));
  ASSERT_TRUE(eventually([&] { return window_->Finished(); }, 30s)) << log_.Text();
  // Reaped by the supervisor before the window closed: no such process.
  EXPECT_EQ(kill(stowd, 0), -1);
  // Signal 0 sends nothing and only asks whether the pid exists. An ended child that nobody has
  // waited for still exists, so -1 shows that it was reaped too.
  EXPECT_EQ(kill(burrowd, 0), -1);
  std::string text = log_.Text();
  EXPECT_EQ(count(text, "user is deleted"), 1u) << text;
  EXPECT_EQ(count(text, "deletion"), 0u) << text;
  EXPECT_EQ(count(text, "tessora utils error"), 0u) << text;  // the kill is no failure to report
}

TEST_F(WindowTest, CopyButtonConfirmsForOneSecondFromTheFirstTap) {
  Start();
  mainScreen();
  find<QTabWidget>("tabs")->setCurrentIndex(1);
  auto* copy = find<QPushButton>("copyLogin");
  EXPECT_TRUE(copy->text().isEmpty());
  EXPECT_TRUE(copy->isFlat());
  // A cache key names the icon's data, not its looks. The comparison works because asking the
  // theme twice for one name gives the same key, as the next check confirms.
  const qint64 copyIcon = theme::Icon("contentCopy").cacheKey(), confirmIcon = theme::Icon("confirm").cacheKey();
  EXPECT_EQ(copy->icon().cacheKey(), copyIcon);

  // Emptied first, so that text left from before cannot pass for the copied login.
  QGuiApplication::clipboard()->clear();
  copy->click();
  auto first = std::chrono::steady_clock::now();
  // Takes what follows the first ": ", so "Logged in as: test-user-0123abcd" gives
  // "test-user-0123abcd".
  EXPECT_EQ(QGuiApplication::clipboard()->text(), find<QLabel>("loginLabel")->text().section(": ", 1));
  EXPECT_EQ(copy->icon().cacheKey(), confirmIcon);
  // With taps at 0 and 500 ms, the first timer ends at about 1000 ms and a timer restarted by the
  // second tap would end at 1500 ms. The icon must come back between the two.
  QTest::qWait(500);
  copy->click();
  auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return copy->icon().cacheKey() == copyIcon; }, 5s));
  auto back = std::chrono::steady_clock::now();
  EXPECT_GE(back - first, 1s);
  // The second tap's own timer cannot have fired yet: the first one did.
  EXPECT_LT(back, second + 1s);
}

TEST_F(WindowTest, BrowserSignInOpensAFreshLinkOrShowsWhatFailed) {
  Start();
  mainScreen();
  auto* browserButton = find<QPushButton>("signInBrowser");
  auto* qrButton = find<QPushButton>("signInQR");
  auto* error = find<QLabel>("signInError");
  {
    Browser browser;
    // The delay of 300 ms holds the preparing state long enough for the checks that follow the
    // click.
    fault("POST /box/customer/otat", 0, 300);
    browserButton->click();
    EXPECT_EQ(browserButton->text(), "Preparing sign-in…");
    EXPECT_FALSE(browserButton->isEnabled());
    EXPECT_FALSE(qrButton->isEnabled());
    EXPECT_TRUE(visible("signInActivity"));
    browserButton->click();  // disabled: ignored
    ASSERT_TRUE(eventually([&] { return browser.opened.size() == 1; })) << log_.Text();
    EXPECT_TRUE(browser.opened[0].startsWith(QString(kCustomerUI) + "/otat#token=")) << browser.opened[0].toStdString();
    EXPECT_EQ(browserButton->text(), "In browser");
    EXPECT_TRUE(browserButton->isEnabled() && qrButton->isEnabled());
    EXPECT_FALSE(visible("signInActivity"));
    EXPECT_FALSE(error->isVisible());
    // Longer than the 300 ms delay, so a second link would have arrived by now if the click on the
    // disabled button had counted.
    QTest::qWait(400);
    EXPECT_EQ(browser.opened.size(), 1u);
  }
  {
    Browser browser;
    // This also replaces the delay set above. The second Browser is there to prove that no link is
    // opened when the preparation fails.
    fault("POST /box/customer/otat", 500);
    browserButton->click();
    ASSERT_TRUE(eventually([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), "Could not prepare sign-in. Please try again.");
    EXPECT_EQ(browserButton->text(), "In browser");
    EXPECT_TRUE(browserButton->isEnabled());
    EXPECT_TRUE(browser.opened.empty());
    EXPECT_EQ(count(log_.Text(), "msg=\"browser sign-in failed\" stage=sign_in.prepare_error"), 1u) << log_.Text();
  }
  // No program takes http links here (the offscreen platform opens none).
  fault("POST /box/customer/otat", 0);
  browserButton->click();
  // The error of the previous case may still be on show, so visibility alone is not enough; the
  // wait is for a text that speaks of the browser.
  ASSERT_TRUE(eventually([&] { return error->isVisible() && error->text().contains("browser"); }));
  EXPECT_EQ(error->text(), "Could not open the browser. Please try again.");
  EXPECT_EQ(count(log_.Text(), "msg=\"browser sign-in failed\" stage=sign_in.open_error"), 1u) << log_.Text();
}

TEST_F(WindowTest, QRWindowPreparesShowsExpiresFailsAndCloses) {
  Start();
  mainScreen();
  auto* browserButton = find<QPushButton>("signInBrowser");
  auto* qrButton = find<QPushButton>("signInQR");
  // The slow answer leaves 400 ms in which the preparing state can be checked.
  fault("POST /box/customer/otat", 0, 400);
  qrButton->click();
  // The click creates the window before it returns, so the pointer can be fetched without waiting.
  QRSignInWindow* qr = window_->Screen()->findChild<SignInPanel*>()->QRWindow();
  ASSERT_NE(qr, nullptr);
  EXPECT_TRUE(qr->isVisible());
  EXPECT_EQ(qr->windowTitle(), "Sign in on phone");
  EXPECT_EQ(qr->size(), QSize(400, 480));
  EXPECT_FALSE(browserButton->isEnabled() || qrButton->isEnabled());
  auto* status = qr->findChild<QLabel*>("qrStatus");
  auto* image = qr->findChild<PixelImageView*>("qrImage");
  auto* refresh = qr->findChild<QPushButton*>("qrRefresh");
  auto* activity = qr->findChild<QWidget*>("qrActivity");
  EXPECT_EQ(qr->findChild<QLabel*>("qrInstructions")->text(),
            "Scan with your phone camera. Each QR code can be used once.");
  EXPECT_EQ(refresh->text(), "Get a new QR code");

  // Preparing.
  EXPECT_EQ(status->text(), "Preparing sign-in…");
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_TRUE(activity->isVisible());
  EXPECT_FALSE(image->isVisible());

  // Showing: a code of a fresh link with 4 minutes left.
  ASSERT_TRUE(eventually([&] { return image->isVisible(); })) << log_.Text();
  // A second may pass between showing the code and reading the text, so both values are right.
  EXPECT_TRUE(status->text() == "Expires in 04:00" || status->text() == "Expires in 03:59")
      << status->text().toStdString();
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_FALSE(activity->isVisible());
  EXPECT_EQ(image->Image().size(), QSize(640, 640));
  EXPECT_GE(image->width(), 320);
  EXPECT_TRUE(decodeQR(image->Image()).starts_with(std::string(kCustomerUI) + "/otat#token="))
      << decodeQR(image->Image());

  // A minute later the next tick shows at most 3 minutes left; past the
  // expiry the code goes.
  clockSkew_ = 60;
  // Turns the label into seconds, such as "Expires in 03:59" into 3 * 60 + 59 = 239. Any other
  // text gives -1, which the wait below rules out by asking for more than 0.
  auto secondsLeft = [&] {
    std::smatch m;
    std::string text = status->text().toStdString();
    if (!std::regex_match(text, m, std::regex("Expires in (\\d\\d):(\\d\\d)"))) return -1;
    return std::stoi(m[1]) * 60 + std::stoi(m[2]);
  };
  ASSERT_TRUE(eventually([&] { return secondsLeft() > 0 && secondsLeft() <= 180; }, 3s))
      << status->text().toStdString();
  // The value replaces the 60 set before. Four minutes ahead of real time is the whole life of the
  // code, so it has expired.
  clockSkew_ = 240;
  ASSERT_TRUE(eventually([&] { return !image->isVisible(); }, 3s));
  EXPECT_EQ(status->text(), "This QR code has expired. Get a new one to sign in.");
  EXPECT_TRUE(refresh->isEnabled());
  // A default time point stands for no code on show.
  EXPECT_EQ(qr->ExpiresAt(), common::Clock::time_point{});

  // Failed.
  fault("POST /box/customer/otat", 500);
  refresh->click();
  ASSERT_TRUE(eventually([&] { return status->text() == "Could not prepare the QR code. Please try again."; }));
  EXPECT_FALSE(image->isVisible());
  EXPECT_TRUE(refresh->isEnabled());
  // The newline right after the message means that the line carries no further fields, such as an
  // error text.
  EXPECT_EQ(count(log_.Text(), "msg=\"failed to prepare QR sign-in\"\n"), 1u) << log_.Text();

  // Closed while a preparation runs: its late result changes nothing.
  fault("POST /box/customer/otat", 0, 500);
  refresh->click();
  EXPECT_EQ(status->text(), "Preparing sign-in…");
  // Closing hides the window but does not free it, so its widgets can still be read below. The
  // sign-in buttons are enabled again at once, without waiting for the running preparation.
  qr->close();
  EXPECT_TRUE(qr->Closed());
  EXPECT_TRUE(browserButton->isEnabled() && qrButton->isEnabled());
  // Twice the 500 ms delay, so the late answer has come in before the checks. The status still
  // reads as it did at the close, which shows that the answer was dropped.
  QTest::qWait(1000);
  EXPECT_FALSE(image->isVisible());
  EXPECT_TRUE(image->Image().isNull());
  EXPECT_EQ(status->text(), "Preparing sign-in…");
  EXPECT_EQ(qr->ExpiresAt(), common::Clock::time_point{});
}

TEST_F(WindowTest, ClosingTheProgramClosesAnOpenQRWindowFirst) {
  Start();
  mainScreen();
  find<QPushButton>("signInQR")->click();
  QRSignInWindow* qr = window_->Screen()->findChild<SignInPanel*>()->QRWindow();
  // Waits for the code to be on show, so that the program is closed with a finished QR window and
  // not during a preparation.
  ASSERT_TRUE(eventually([&] { return qr->findChild<PixelImageView*>("qrImage")->isVisible(); }));
  window_->close();
  ASSERT_TRUE(eventually([&] { return window_->Finished(); }, 30s));
  EXPECT_TRUE(qr->Closed());
  EXPECT_FALSE(qr->isVisible());
}

// Why something failed is shown beside the fixed texts: a failed
// registration as the retry dialog's details; a run's end under the
// countdown, with the child's last lines on hover and in the log.
TEST_F(WindowTest, FailuresShowTheirReason) {
  fault("POST /box", 500);
  Start();
  ASSERT_TRUE(eventually([&] { return window_->RetryDialog() && window_->RetryDialog()->isVisible(); }));
  QMessageBox* dialog = window_->RetryDialog();
  EXPECT_EQ(dialog->windowTitle(), "Initialization error");
  EXPECT_EQ(dialog->text(), "Device registration failed. Do another attempt?");
  // Only the beginning is compared, since what follows depends on how the request failed.
  EXPECT_TRUE(dialog->detailedText().startsWith("register box error: ")) << dialog->detailedText().toStdString();
  fault("POST /box", 0);
  dialog->button(QMessageBox::Yes)->click();
  mainScreen();

  chooseDirectory(disk_);
  ASSERT_TRUE(eventually([&] { return visible("statusRunning") && !pids("stowd").empty(); })) << log_.Text();
  auto* reason = find<QLabel>("restartReason");
  EXPECT_FALSE(reason->isVisible());
  ASSERT_EQ(kill(pids("stowd").back(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return reason->isVisible(); })) << log_.Text();
  EXPECT_EQ(reason->text(), "stowd process error: error from wait: signal: killed");
  EXPECT_TRUE(find<QLabel>("countdownLabel")->text().startsWith("Tessora Failed. Retrying in "));
  // E2E was not ticked, so stowd printed an empty password; the closing tag right after it shows
  // that this is the last line of the output.
  EXPECT_NE(reason->toolTip().indexOf("env DISK_PASSWORD=</pre>"), -1) << reason->toolTip().toStdString();
  EXPECT_NE(log_.Text().find("msg=\"tessora utils error\" err=\"stowd process error: error from wait: signal: "
                             "killed\" output=\""),
            std::string::npos)
      << log_.Text();
  // It stays for the countdown (whose later reports carry no error) and goes
  // with the next run.
  const QString first = find<QLabel>("countdownLabel")->text();
  // A changed text means that another countdown report has arrived. Since it carries no error,
  // this is the point where the reason could be wiped too early.
  ASSERT_TRUE(eventually([&] { return visible("countdownLabel") && find<QLabel>("countdownLabel")->text() != first; }));
  EXPECT_TRUE(reason->isVisible());
  ASSERT_TRUE(eventually([&] { return visible("statusRunning"); })) << log_.Text();
  EXPECT_FALSE(reason->isVisible());
}

// The services' status and the QR window's closing come as signals; a page
// or QR window that has been replaced is freed.
TEST_F(WindowTest, WidgetsReportThroughSignalsAndReplacedPagesGo) {
  Start();
  // QPointer turns null when the object is deleted, which lets the test see that a page was freed
  // without touching freed memory.
  QPointer<QWidget> setupPage = window_->findChild<QWidget*>("setupPage");
  ASSERT_NE(setupPage, nullptr);
  mainScreen();
  EXPECT_TRUE(eventually([&] { return setupPage.isNull(); }));

  chooseDirectory(disk_);
  Services* services = window_->Screen()->ServiceSupervision();
  ASSERT_NE(services, nullptr);
  // Declared before receiver and so destroyed after it: the connection ends with receiver, and the
  // lambda can never write to a vector that is gone.
  std::vector<app::ProcessPhase> phases;
  QObject receiver;
  QObject::connect(services, &Services::statusReported, &receiver,
                   [&](const ServiceReport& report) { phases.push_back(report.status.Phase); });
  ASSERT_TRUE(eventually([&] { return visible("statusRunning") && !pids("stowd").empty(); })) << log_.Text();
  ASSERT_EQ(kill(pids("stowd").back(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !phases.empty() && phases.back() == app::PhaseRestarting; }));

  auto* panel = window_->Screen()->findChild<SignInPanel*>();
  find<QPushButton>("signInQR")->click();
  QPointer<QRSignInWindow> first = panel->QRWindow();
  ASSERT_NE(first, nullptr);
  // The spy has to be in place before close(), because the signal is sent during that call; the
  // count is read without running the event loop.
  QSignalSpy closed(first.data(), &QRSignInWindow::closed);
  first->close();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(find<QPushButton>("signInQR")->isEnabled());
  find<QPushButton>("signInQR")->click();
  // The old window is freed at some point after being replaced, hence the wait below. If it is
  // already gone, first.data() is null and this check still holds.
  EXPECT_NE(panel->QRWindow(), first.data());
  EXPECT_TRUE(eventually([&] { return first.isNull(); }));
  panel->QRWindow()->close();

  // Taken before the close, because the screen is expected to be freed by the time the close
  // sequence has finished.
  QPointer<MainScreen> screen = window_->Screen();
  closeWindow();
  EXPECT_TRUE(screen.isNull());
}

}  // namespace
}  // namespace desktop::ui

#include "window_test.moc"
