/*
 * Runs one box session from start to end without windows: it registers until that succeeds, hands
 * out the credentials and a sign-in link, blocks in supervision and then deletes the user. One
 * context bound to the stop signals is passed to registration, the pauses, the link request and
 * supervision. The session that registration fills feeds each later step.
 */
#include "desktop/dev_headless.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/signal.h"
#include "desktop/app/process_supervisor.h"

namespace desktop {

namespace {

// Writes text to a new file of mode 0600 (an existing one is replaced).
common::Error writePrivateFile(const std::string& path, const std::string& text) {
  ::unlink(path.c_str());
  // With O_EXCL the open fails if anything, even a symbolic link, has taken the path since the
  // unlink, so the text only goes into a file created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::Error::New("open " + path + ": " + std::generic_category().message(errno));
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text; done moves on by that part and the next pass sends
    // the rest.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed write is kept first.
      int err = errno;
      ::close(fd);
      return common::Error::New("write " + path + ": " + std::generic_category().message(err));
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) return common::Error::New("close " + path + ": " + std::generic_category().message(errno));
  return {};
}

}  // namespace

int devHeadlessMain(const std::string& dir, const app::Config& config, const app::Client& client,
                    const common::Logger& logger) {
  const char* e2e = std::getenv("TESSORA_DEV_HEADLESS_E2E");
  const bool encrypt = e2e && std::string(e2e) == "1";

  common::SignalContext signals({SIGINT, SIGTERM});
  const common::Context& appCtx = signals.Ctx();

  app::Session session;
  while (!appCtx.Done()) {
    auto err = client.Init(appCtx, session);
    if (!err) break;
    logger.Error("failed to register box", {{"err", err}});
    if (!common::SleepFor(appCtx, std::chrono::seconds(5))) {
      logger.Debug("app ctx is done, stopping box registration attempts");
      return 0;
    }
    logger.Debug("retrying box registration");
  }
  // The loop also ends when the context is done, and the session may then be unfilled.
  if (appCtx.Done()) return 0;

  if (session.BoxToken.empty()) {
    std::printf("the user API gave no box token; waiting for SIGINT\n");
    std::fflush(stdout);
    appCtx.Wait();
    return 0;
  }

  std::string summary = "login: " + session.UserLogin + "\npassword: " + session.UserPassword + "\n";
  if (encrypt) summary += "disk password: " + session.DiskPassword + "\n";
  // Without a link only its line is left out; the login and password are still handed out.
  auto link = client.PrepareSignIn(appCtx, config.CustomerUIBaseAddr, common::Clock::now(), session);
  if (link) summary += "sign-in link (4 minutes): " + std::string(link->URL.buffer()) + "\n";
  // Standard output may be kept in a log: the secrets go to the summary
  // file instead when one is named, readable by this user only.
  const char* summaryPath = std::getenv("TESSORA_DEV_HEADLESS_SUMMARY");
  if (summaryPath && *summaryPath) {
    if (common::Error err = writePrivateFile(summaryPath, summary)) {
      logger.Error("failed to write the summary", {{"err", err}});
      std::printf("no summary: %s\n", err.Message().c_str());
    } else {
      std::printf("sign-in link and credentials written to %s\n", summaryPath);
    }
  } else {
    std::fputs(summary.c_str(), stdout);
  }
  std::fflush(stdout);

  app::RunOptions options{dir, encrypt ? session.DiskPassword : ""};
  app::SuperviseProcesses(
      appCtx, config, session, options, [&logger](const common::Context&, const app::ProcessStatus& status) {
        if (status.Err) logger.Error("tessora utils error", {{"err", status.Err}});
        logger.Debug("service status", {{"phase", int(status.Phase)}, {"retry_seconds", status.RetrySeconds}});
      });
  // A signal has ended appCtx by now, and a request made with it would be cancelled, so the
  // deletion gets a fresh context.
  client.DeleteUser(common::Context(), session);
  return 0;
}

}  // namespace desktop
