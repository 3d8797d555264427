// Reads a QR code back as a phone camera would, with zbarimg.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

// The decoded text without its line end; "" when nothing was found.
inline std::string decodeQR(const QImage& image) {
  QTemporaryDir dir;
  const QString path = dir.filePath("code.png");
  EXPECT_TRUE(image.save(path));
  FILE* p = popen(("zbarimg --raw -q '" + path.toStdString() + "' 2>/dev/null").c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[1024];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
