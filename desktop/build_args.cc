/*
 * Reads the program's version and base addresses from one line of comma-separated key-value items.
 * The text is split first, then each item is stored by its key, and last the four required values
 * are checked, so a repeated key can't hide a missing one.
 */
#include "desktop/build_args.h"

#include <vector>

namespace desktop {

using common::Error;

common::Result<BuildArgs> parseBuildArgs(std::string_view text) {
  std::vector<std::string_view> items;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    // Empty text still gives one empty item, and a trailing comma adds one, which then fails for
    // its missing dash.
    items.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (items.size() < 4)
    return common::Fail(Error::New(common::Format("not enough params (expected at least 4): %s", {text})));

  BuildArgs out;
  for (auto item : items) {
    auto dash = item.find('-');
    if (dash == std::string_view::npos)
      return common::Fail(Error::New(common::Format("malformed param (expected at least 2 values): %s", {item})));
    auto key = item.substr(0, dash);
    // Only the first dash separates, so "v-1.2-rc" gives the version "1.2-rc".
    std::string value(item.substr(dash + 1));
    // Unknown keys are skipped, and a repeated key keeps its last value.
    if (key == "v")
      out.version = value;
    else if (key == "td")
      out.config.TunnelDiscoveryBaseAddr = value;
    else if (key == "pcx")
      out.config.ParceloBaseAddr = value;
    else if (key == "cui")
      out.config.CustomerUIBaseAddr = value;
  }
  if (out.version.empty()) return common::Fail(Error::New("no version provided"));
  if (out.config.TunnelDiscoveryBaseAddr.empty()) return common::Fail(Error::New("no tunnel discovery addr provided"));
  if (out.config.ParceloBaseAddr.empty()) return common::Fail(Error::New("no parcelo addr provided"));
  if (out.config.CustomerUIBaseAddr.empty()) return common::Fail(Error::New("no customer ui addr provided"));
  return out;
}

}  // namespace desktop
