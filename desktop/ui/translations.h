// The window texts: two flat JSON files built into the program (one per
// language, named by its tag) and the one lookup every widget uses.
#pragma once

#include <QHash>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <map>
#include <utility>

#include "common/error.h"

namespace desktop::ui {

// A text's key in the translation files and what is shown when the chosen
// language lacks the key or the files could not be read.
struct TextKey {
  const char* key;
  const char* fallback;
};

namespace texts {
inline constexpr TextKey WindowTitle{"window.title", "Tessora tester (v: {{.Version}})"};
inline constexpr TextKey InitErrorTitle{"initialization.error.title", "Initialization error"};
inline constexpr TextKey InitErrorMessage{"initialization.error.message",
                                          "Device registration failed. Do another attempt?"};
inline constexpr TextKey SetupTessora{"setup.tessora", "Setting up your tessora..."};
inline constexpr TextKey ShutdownTessora{"shutdown.tessora", "Closing your tessora..."};
inline constexpr TextKey MainTab{"main_tab", "Setup"};
inline constexpr TextKey CredTab{"cred_tab", "Credentials"};
inline constexpr TextKey E2ETab{"e2e_tab", "Security"};
inline constexpr TextKey TmpAccount{"tmp_account",
                                    "We created a temporary account for you. Below are your login credentials."};
inline constexpr TextKey LoggedInAs{"logged_in_as", "Logged in as: {{.Login}}"};
inline constexpr TextKey DirectoryNotSelected{"directory.not_selected", "Directory (not selected)"};
inline constexpr TextKey DirectorySelected{"directory.selected", "Directory: {{.Path}}"};
inline constexpr TextKey TLSDescription{"tls.description",
                                        "Your data is always protected by standard browser security (TLS)."};
inline constexpr TextKey E2EEnable{"e2e.enable", "Enable"};
inline constexpr TextKey E2EPasswordLabel{"e2e_password_label", "E2E encryption password"};
inline constexpr TextKey TessoraStarting{"tessora.starting", "Starting Tessora…"};
inline constexpr TextKey TessoraRunning{"tessora.running", "Tessora is running"};
inline constexpr TextKey TessoraRestarting{"tessora.restarting", "Failed. Retrying in {{.Seconds}} s"};
inline constexpr TextKey TessoraRestartNow{"tessora.restart_now", "Restart Tessora"};
inline constexpr TextKey SelectDirectory{"select_directory", "Select directory"};
inline constexpr TextKey SignInTitle{"sign_in.title", "Sign in to Tessora"};
inline constexpr TextKey SignInOpen{"sign_in.open", "In browser"};
inline constexpr TextKey SignInPreparing{"sign_in.preparing", "Preparing sign-in…"};
inline constexpr TextKey SignInPrepareError{"sign_in.prepare_error", "Could not prepare sign-in. Please try again."};
inline constexpr TextKey SignInOpenError{"sign_in.open_error", "Could not open the browser. Please try again."};
inline constexpr TextKey SignInPhone{"sign_in.phone", "By QR code"};
inline constexpr TextKey QRTitle{"sign_in.qr.title", "Sign in on phone"};
inline constexpr TextKey QRInstructions{"sign_in.qr.instructions",
                                        "Scan with your phone camera. Each QR code can be used once."};
inline constexpr TextKey QRRefresh{"sign_in.qr.refresh", "Get a new QR code"};
inline constexpr TextKey QRRemaining{"sign_in.qr.remaining", "Expires in {{.Time}}"};
inline constexpr TextKey QRExpired{"sign_in.qr.expired", "This QR code has expired. Get a new one to sign in."};
inline constexpr TextKey QRError{"sign_in.qr.error", "Could not prepare the QR code. Please try again."};

// Every text, in the order of the translation files.
inline constexpr TextKey All[] = {WindowTitle,
                                  InitErrorTitle,
                                  InitErrorMessage,
                                  SetupTessora,
                                  ShutdownTessora,
                                  MainTab,
                                  CredTab,
                                  E2ETab,
                                  TmpAccount,
                                  LoggedInAs,
                                  DirectoryNotSelected,
                                  DirectorySelected,
                                  TLSDescription,
                                  E2EEnable,
                                  E2EPasswordLabel,
                                  TessoraStarting,
                                  TessoraRunning,
                                  TessoraRestarting,
                                  TessoraRestartNow,
                                  SelectDirectory,
                                  SignInTitle,
                                  SignInOpen,
                                  SignInPreparing,
                                  SignInPrepareError,
                                  SignInOpenError,
                                  SignInPhone,
                                  QRTitle,
                                  QRInstructions,
                                  QRRefresh,
                                  QRRemaining,
                                  QRExpired,
                                  QRError};
}  // namespace texts

// Named values for {{.Name}} placeholders.
using TextValues = std::initializer_list<std::pair<const char*, QString>>;

// Replaces every {{.Name}} whose name is given; others stay as they are.
QString fillPlaceholders(QString text, TextValues values);

// Of the available language tags, the one that best matches the locale's
// languages; "en" when none does.
QString matchLanguage(const QLocale& locale, const QStringList& available);

// Installs Qt's own translations of its standard buttons and dialogs for
// the language tag into the running application, from the folder where Qt
// keeps them, for as long as owner lives. Nothing is needed for English; an
// error when the files are missing.
common::Error InstallQtTranslations(const QString& tag, QObject* owner);

class Translations {
 public:
  // Reads every "<tag>.json" in dir (":/translations", the files built into
  // the program, by default). Nothing is kept when any file fails.
  common::Error Load(const QString& dir = QStringLiteral(":/translations"));

  QStringList Languages() const;
  void SetLanguage(const QString& tag) { language_ = tag; }
  const QString& Language() const { return language_; }

  // The chosen language's text for key, else the fallback; placeholders filled.
  QString Text(const TextKey& key, TextValues values = {}) const;

 private:
  std::map<QString, QHash<QString, QString>> byLanguage_;
  QString language_ = QStringLiteral("en");
};

}  // namespace desktop::ui
