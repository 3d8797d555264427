// The window layer's parts that need no user API: texts, the password
// display, the QR code and its countdown.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QEnterEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <set>

#include "desktop/ui/password_entry.h"
#include "desktop/ui/qr_sign_in.h"
#include "desktop/ui/translations.h"
#include "desktop/tests/decode_qr.h"

namespace desktop::ui {
namespace {

using namespace std::chrono_literals;

// Reads a translation from the Qt resources built into the program. ordered_json keeps the keys in
// file order; the plain json type would sort them and hide a wrong order.
nlohmann::ordered_json builtInTranslation(const QString& tag) {
  QFile file(":/translations/" + tag + ".json");
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << tag.toStdString();
  return nlohmann::ordered_json::parse(file.readAll().toStdString());
}

TEST(Translations, BothFilesHoldEveryKeyInOrder) {
  std::vector<std::string> want;
  for (const TextKey& t : texts::All) want.push_back(t.key);
  // This number has to be raised along with each text added to texts::All.
  ASSERT_EQ(want.size(), 32u);
  for (const char* tag : {"en", "ru"}) {
    std::vector<std::string> got;
    // The parsed file needs a name of its own: items() refers to the object it is called on, and a
    // temporary would be gone before the loop body ran.
    const auto file = builtInTranslation(tag);
    for (const auto& [key, value] : file.items()) {
      got.push_back(key);
      EXPECT_TRUE(value.is_string()) << tag << " " << key;
    }
    // Comparing the lists whole catches a missing, extra, repeated or misplaced key alike.
    EXPECT_EQ(got, want) << tag;
  }
}

// The fallbacks are the English texts except for four keys.
TEST(Translations, FallbacksAreTheEnglishTextsButFour) {
  // Membership is checked both ways: these keys must differ from the English file, and the
  // remaining ones must equal it. Bringing a fallback into line with the file therefore means
  // removing its key here.
  const std::set<std::string> own = {"tls.description", "e2e.enable", "tessora.restarting", "tessora.restart_now"};
  auto en = builtInTranslation("en");
  for (const TextKey& t : texts::All) {
    if (own.contains(t.key))
      EXPECT_NE(en[t.key].get<std::string>(), t.fallback) << t.key;
    else
      EXPECT_EQ(en[t.key].get<std::string>(), t.fallback) << t.key;
  }
  EXPECT_EQ(std::string(texts::E2EEnable.fallback), "Enable");
  EXPECT_EQ(std::string(texts::TessoraRestarting.fallback), "Failed. Retrying in {{.Seconds}} s");
}

TEST(Translations, LookupsFillTheirPlaceholdersInEveryLanguageAndTheFallback) {
  Translations loaded;
  // Load returns an error, so false means success.
  ASSERT_FALSE(loaded.Load());
  EXPECT_EQ(loaded.Languages(), QStringList({"en", "ru"}));
  Translations missing;  // nothing loaded: the fallbacks
  struct Case {
    TextKey key;
    const char* name;
    QString value;
  };
  const Case cases[] = {
      {texts::WindowTitle, "Version", "569a1320"},
      {texts::LoggedInAs, "Login", "test-user-0fa9e318"},
      {texts::DirectorySelected, "Path", "/home/u/Фото"},
      {texts::TessoraRestarting, "Seconds", QString::number(15)},
      {texts::QRRemaining, "Time", "03:59"},
  };
  for (const auto& c : cases) {
    for (const char* lang : {"en", "ru", "none"}) {
      Translations& t = std::string(lang) == "none" ? missing : loaded;
      t.SetLanguage(lang);
      // Values are passed under the bare name, while the text holds it with a dot, as in
      // {{.Seconds}}. A name that does not fit the text would leave the braces in place, which the
      // check for "{{" catches.
      QString text = t.Text(c.key, {{c.name, c.value}});
      EXPECT_TRUE(text.contains(c.value)) << c.key.key << " " << lang << ": " << text.toStdString();
      EXPECT_FALSE(text.contains("{{")) << c.key.key << " " << lang << ": " << text.toStdString();
    }
  }
  loaded.SetLanguage("ru");
  EXPECT_EQ(loaded.Text(texts::TessoraRestarting, {{"Seconds", "5"}}), "Сбой Tessora. Повтор через 5 с");
  EXPECT_EQ(missing.Text(texts::TessoraRestarting, {{"Seconds", "5"}}), "Failed. Retrying in 5 s");
  EXPECT_EQ(missing.Text(texts::TLSDescription), "Your data is always protected by standard browser security (TLS).");
}

TEST(Translations, UnreadableFilesFailTheLoadAndLeaveTheFallbacks) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile en(dir.filePath("en.json"));
  ASSERT_TRUE(en.open(QIODevice::WriteOnly));
  // This file is valid and the Russian one below breaks off after the colon, so the load fails
  // although one of the two could be used.
  en.write("{\"main_tab\": \"Home\"}");
  en.close();
  QFile ru(dir.filePath("ru.json"));
  ASSERT_TRUE(ru.open(QIODevice::WriteOnly));
  ru.write("{\"main_tab\": ");
  ru.close();

  Translations t;
  common::Error err = t.Load(dir.path());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("ru.json"), std::string::npos) << err.Message();
  EXPECT_EQ(t.Text(texts::MainTab), "Setup");  // not the half-read "Home"
  // A folder that is not there fails the load as well.
  EXPECT_TRUE(t.Load(QDir(dir.filePath("missing")).path()));
}

TEST(Translations, LanguageFollowsTheLocale) {
  const QStringList available = {"en", "ru"};
  struct Case {
    const char* locale;
    const char* want;
  };
  // Only the language part of the locale counts, so en_GB gives en. A language without a file
  // falls back to English, Ukrainian included, and not to a related one.
  for (const Case& c : {Case{"ru_RU", "ru"}, Case{"ru", "ru"}, Case{"en_GB", "en"}, Case{"de_DE", "en"},
                        Case{"C", "en"}, Case{"uk_UA", "en"}}) {
    EXPECT_EQ(matchLanguage(QLocale(c.locale), available), c.want) << c.locale;
  }
}

// Pointer in and out as the toolkit reports them.
void hover(QWidget& w, bool in) {
  if (in) {
    // sendEvent calls the widget's handler directly, so the new state can be checked as soon as
    // hover returns. No real pointer is moved.
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(&w, &event);
  } else {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(&w, &event);
  }
}

// Qt's standard buttons and dialogs speak the chosen language once its own
// translations are in, and English again once they are gone.
TEST(Translations, QtStandardButtonsAndDialogsFollowTheLanguage) {
  // A new box is built on each call because the button texts are looked up when the buttons are
  // made. The ampersand that marks a keyboard shortcut is removed before comparing.
  auto buttonTexts = [] {
    QMessageBox box(QMessageBox::Question, "t", "m", QMessageBox::Yes | QMessageBox::No);
    return QStringList{box.button(QMessageBox::Yes)->text().remove('&'),
                       box.button(QMessageBox::No)->text().remove('&')};
  };
  EXPECT_EQ(buttonTexts(), (QStringList{"Yes", "No"}));
  EXPECT_FALSE(InstallQtTranslations("en", nullptr));  // nothing to load
  {
    // The translations live as long as this owner. Its destruction at the end of the block takes
    // them out of the application, which brings the English texts back.
    QObject owner;
    ASSERT_FALSE(InstallQtTranslations("ru", &owner));
    EXPECT_EQ(buttonTexts(), (QStringList{"Да", "Нет"}));
    QFileDialog dialog;
    // A native dialog would not contain Qt's own label, which is looked up by object name below.
    dialog.setOptions(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    EXPECT_EQ(dialog.findChild<QLabel*>("lookInLabel")->text().remove('&'), "Перейти к:");
  }
  EXPECT_EQ(buttonTexts(), (QStringList{"Yes", "No"}));
  // A language Qt has no translations for is an error, unlike English, which needs none.
  EXPECT_TRUE(InstallQtTranslations("xx", nullptr));
}

TEST(PasswordDisplay, MasksHoversAndCopies) {
  // A known text in the clipboard makes it visible whether the click replaced it.
  QGuiApplication::clipboard()->setText("before");
  PasswordDisplay display("pässwörd");
  display.show();
  EXPECT_EQ(display.ShownText(), QString(8, QChar(0x2022)));  // one bullet per character, not per byte
  EXPECT_EQ(display.IconName(), "contentCopy");
  EXPECT_EQ(display.cursor().shape(), Qt::PointingHandCursor);

  hover(display, true);
  EXPECT_EQ(display.ShownText(), "pässwörd");
  QTest::mouseClick(&display, Qt::LeftButton);
  auto tapped = std::chrono::steady_clock::now();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "pässwörd");
  EXPECT_EQ(display.IconName(), "confirm");
  EXPECT_EQ(display.ShownText(), "pässwörd");

  hover(display, false);
  EXPECT_EQ(display.ShownText(), QString(8, QChar(0x2022)));
  // The tick belongs to the copy and not to the hover, so it stays after the pointer has left and
  // the text is masked again.
  EXPECT_EQ(display.IconName(), "confirm");

  // The macro keeps the event loop running while it waits, which the timer that restores the icon
  // needs; a plain sleep would block it.
  QTRY_COMPARE_WITH_TIMEOUT(display.IconName(), QString("contentCopy"), 5000);
  EXPECT_GE(std::chrono::steady_clock::now() - tapped, PasswordDisplay::kCopiedFor);
}

TEST(PasswordDisplay, EmptyPasswordShowsNothingAndCopiesNothing) {
  QGuiApplication::clipboard()->setText("before");
  PasswordDisplay display("");
  display.show();
  EXPECT_EQ(display.ShownText(), "");
  // With nothing to copy, the click leaves the clipboard alone and does not show the confirming
  // icon either.
  QTest::mouseClick(&display, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_EQ(display.IconName(), "contentCopy");
}

TEST(PasswordDisplay, HiddenAtFirstBehavesTheSameOnceShown) {
  QWidget parent;
  // The parent owns the widget and deletes it, so it is created with new and not freed here.
  auto* display = new PasswordDisplay("é", &parent);
  display->hide();
  parent.show();
  display->show();
  EXPECT_EQ(display->ShownText(), QString(QChar(0x2022)));
  QTest::mouseClick(display, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "é");
  EXPECT_EQ(display->IconName(), "confirm");
}

TEST(PasswordDisplay, LayoutAndMinimumSize) {
  // At 180 wide, the icon takes 20 and stops 10 short of the right edge, so it starts at 150. The
  // text starts at 10 and is 134 wide, ending 6 before the icon. At 300 the icon moves to 300 - 10
  // - 20 = 270.
  auto l = PasswordDisplay::LayoutFor(QSize(180, 36));
  EXPECT_EQ(l.background, QRect(0, 0, 180, 36));
  EXPECT_EQ(l.text, QRect(10, 0, 134, 36));
  EXPECT_EQ(l.icon, QRect(150, 0, 20, 36));
  EXPECT_EQ(PasswordDisplay::LayoutFor(QSize(300, 40)).icon, QRect(270, 0, 20, 40));

  // A long password must not widen the window: the minimum stays the same for 200 characters.
  PasswordDisplay longOne(QString(200, 'x'));
  EXPECT_EQ(longOne.minimumSizeHint(), QSize(180, 36));
  EXPECT_EQ(longOne.minimumSize(), QSize(180, 36));
}

TEST(QRTimeLeft, CountsStartedSecondsAsWhole) {
  const auto t0 = common::Clock::time_point{} + 1000h;
  struct Case {
    common::Duration left;
    const char* want;
  };
  // Time is rounded up to the next whole second: 239.5 s shows as 04:00 and a single nanosecond as
  // 00:01. Zero and negative values give an empty text, so 00:00 is not shown.
  const Case cases[] = {
      {240s, "04:00"},  {239'500ms, "04:00"}, {239s, "03:59"}, {59'200ms, "01:00"}, {60s, "01:00"},
      {400ms, "00:01"}, {1ns, "00:01"},       {0s, ""},        {-3s, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qrTimeLeft(t0 + c.left, t0), c.want) << std::chrono::duration<double>(c.left).count();
}

TEST(SignInQRCode, DecodesBackToTheLink) {
  const std::string links[] = {
      "http://localhost:47030/otat#token=abc%20def%2Bg",
      "https://app.example/customer/otat#token=" + std::string(300, 'T'),
  };
  for (const auto& link : links) {
    auto image = signInQRCode(link);
    ASSERT_TRUE(image) << image.error().Message();
    // The image size stays fixed although the longer link needs a code with more modules.
    EXPECT_EQ(image->size(), QSize(640, 640));
    EXPECT_EQ(decodeQR(*image), link);
    // Whole pixels per module: nothing but black and white.
    std::set<int> shades;
    // The steps of 7 and 3 sample the image without reading each pixel. Smooth scaling would leave
    // grey values at module edges and add them to the set.
    for (int y = 0; y < image->height(); y += 7)
      for (int x = 0; x < image->width(); x += 3) shades.insert(qGray(image->pixel(x, y)));
    EXPECT_EQ(shades, (std::set<int>{0, 255}));
  }
}

TEST(SignInQRCode, TextTooLongForACodeFails) {
  // The largest QR code holds 7089 characters, and that only for digits, so 8000 letters cannot
  // fit. The failure has to come back as an error, not as an empty image.
  auto image = signInQRCode(std::string(8000, 'x'));
  ASSERT_FALSE(image);
  EXPECT_NE(image.error().Message().find("encode QR code"), std::string::npos) << image.error().Message();
}

}  // namespace
}  // namespace desktop::ui
