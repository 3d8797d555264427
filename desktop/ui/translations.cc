/*
 * Loads the window texts from JSON files, picks a language and looks texts up with their
 * placeholders filled in. Load() fills the table that Text() reads under the tag given to
 * SetLanguage(); until both match, Text() still works from the fallbacks compiled into the keys.
 * Qt's own texts are installed separately by InstallQtTranslations().
 */
#include "desktop/ui/translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace desktop::ui {

// Values are put in one after another, each into the result of the one before: "Expires in
// {{.Time}}" with Time "04:59" becomes "Expires in 04:59".
QString fillPlaceholders(QString text, TextValues values) {
  for (const auto& [name, value] : values)
    text.replace(QStringLiteral("{{.") + QLatin1String(name) + QStringLiteral("}}"), value);
  return text;
}

QString matchLanguage(const QLocale& locale, const QStringList& available) {
  // uiLanguages lists the user's preferences best first, e.g. "ru-RU", "ru".
  for (const QString& tag : locale.uiLanguages()) {
    // Only the language part is compared, in lower case: "ru-RU" is looked up as "ru".
    QString lang = tag.section(QLatin1Char('-'), 0, 0).toLower();
    if (available.contains(lang)) return lang;
  }
  return QStringLiteral("en");
}

common::Error InstallQtTranslations(const QString& tag, QObject* owner) {
  if (tag == QLatin1String("en")) return {};
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // qt_<tag> loads the translations of every Qt module installed.
  auto* translator = new QTranslator(owner);  // removes itself when it goes
  if (!translator->load(QLocale(tag), QStringLiteral("qt"), QStringLiteral("_"), dir)) {
    // Deleted here, or each failed attempt would leave an unused translator with the owner until
    // it goes.
    delete translator;
    return common::Error::New("no Qt translations for " + tag.toStdString() + " in " + dir.toStdString());
  }
  QCoreApplication::installTranslator(translator);
  return {};
}

// The files are read into a local map that replaces byLanguage_ only at the end, so a failure
// leaves the texts loaded earlier in place.
common::Error Translations::Load(const QString& dir) {
  std::map<QString, QHash<QString, QString>> loaded;
  const auto files = QDir(dir).entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
  if (files.isEmpty()) return common::Error::New("no translation files in " + dir.toStdString());
  for (const QFileInfo& info : files) {
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly))
      return common::Error::New("open " + info.filePath().toStdString() + ": " + file.errorString().toStdString());
    QJsonParseError parseErr;
    QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseErr);
    // Valid JSON with an array at the top also ends here, without a parse error to quote, hence
    // the second message.
    if (!doc.isObject())
      return common::Error::New("parse " + info.filePath().toStdString() + ": " +
                                (parseErr.error != QJsonParseError::NoError ? parseErr.errorString().toStdString()
                                                                            : std::string("not a JSON object")));
    QHash<QString, QString> texts;
    const QJsonObject obj = doc.object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (!it.value().isString())
        return common::Error::New("parse " + info.filePath().toStdString() + ": the value of " +
                                  it.key().toStdString() + " is not a text");
      texts.insert(it.key(), it.value().toString());
    }
    // The file name without its last extension is the language tag: "ru.json" is stored under
    // "ru".
    loaded[info.completeBaseName()] = std::move(texts);
  }
  byLanguage_ = std::move(loaded);
  return {};
}

// The tags come out sorted, as the map keeps them.
QStringList Translations::Languages() const {
  QStringList out;
  for (const auto& [tag, texts] : byLanguage_) out.push_back(tag);
  return out;
}

// The fallback is replaced only when both the language and the key are found. A key present with
// an empty text counts as found and shows as empty.
QString Translations::Text(const TextKey& key, TextValues values) const {
  QString text = QString::fromUtf8(key.fallback);
  if (auto lang = byLanguage_.find(language_); lang != byLanguage_.end()) {
    if (auto it = lang->second.find(QLatin1String(key.key)); it != lang->second.end()) text = *it;
  }
  return fillPlaceholders(std::move(text), values);
}

}  // namespace desktop::ui
