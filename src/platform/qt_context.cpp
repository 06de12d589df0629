// The application context, checked once at start so a malformed build fails before any window.
#include "platform/qt_context.hpp"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <fmt/format.h>

#include "identity.hpp"

namespace zelvo {

namespace {

// MAJOR.MINOR.PATCH with an optional pre-release part: what the updater compares.
bool is_semver(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 3) {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start || (i - start > 1 && v[start] == '0')) return false;
    ++parts;
    if (parts < 3) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  return i == v.size() || v[i] == '-' || v[i] == '+';
}

// A minisign public-key file: an "untrusted comment:" line, then the key line, which is
// Base64 of "Ed" + 8 key-id bytes + 32 key bytes.
Result<> check_minisign_pubkey(std::string_view base64) {
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(base64.data(), static_cast<qsizetype>(base64.size())),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return failure("it is not Base64");
  QList<QByteArray> lines = decoded.decoded.split('\n');
  if (lines.size() < 2 || !lines[0].startsWith("untrusted comment:"))
    return failure("it is not a minisign public-key file");
  auto key = QByteArray::fromBase64Encoding(lines[1].trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!key || key.decoded.size() != 42 || !key.decoded.startsWith("Ed")) return failure("its key line is not an Ed25519 key");
  return {};
}

Result<QImage> load_icon(const char* path) {
  QString resource = QStringLiteral(":/") + QString::fromUtf8(path);
  if (!QFile::exists(resource)) return failure(fmt::format("icon {} is missing", path));
  QImage image(resource);
  // icon.icns has no reader on most systems: it is shipped for the bundle, not drawn by us.
  if (image.isNull() && !QString::fromUtf8(path).endsWith(QStringLiteral(".icns")))
    return failure(fmt::format("icon {} cannot be read", path));
  return image;
}

}  // namespace

Result<AppContext> build_app_context() {
  AppContext context{
      .name = APP_NAME,
      .identifier = APP_IDENTIFIER,
      .version = APP_VERSION,
      .update_endpoint = std::string(UPDATE_BASE_URL) + "/stable.json",
      .update_pubkey = UPDATER_PUBLIC_KEY,
      .icons = {},
      .window_icon = {},
  };
  if (!is_semver(context.version)) return failure(fmt::format("version {} is not a semantic version", context.version));
  if (!std::string_view(UPDATE_BASE_URL).starts_with("https://"))
    return failure("the update address is not an https address");
  if (auto ok = check_minisign_pubkey(context.update_pubkey); !ok)
    return failure(std::move(ok.error()).context("the updater's public key"));
  for (const char* path : APP_ICONS) {
    auto icon = load_icon(path);
    if (!icon) return failure(icon.error());
    context.icons.push_back(std::move(*icon));
  }
  auto window_icon = load_icon(APP_WINDOW_ICON);
  if (!window_icon) return failure(window_icon.error());
  context.window_icon = window_icon->convertToFormat(QImage::Format_RGBA8888);
  if (context.window_icon.size() != QSize(32, 32)) return failure("the window icon is not 32 by 32 pixels");
  return context;
}

}  // namespace zelvo
