#include "volume_watcher.h"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <type_traits>

#include "support/errno_text.h"
#include "support/logger.h"
#include "support/path.h"

void volumeWatcher::Run() {
  auto started = support::InotifyNotifier::Start();
  if (!started) support::Fatal(started.error().Message());
  // Declared before the notifier so that, were Run ever to return, the notifier would be closed
  // (ending the loop) before the loop's thread is joined.
  std::jthread loop;
  std::unique_ptr<support::InotifyNotifier> notifier = std::move(*started);
  try {
    loop = std::jthread([this, n = notifier.get()] { watchLoop(*n); });
  } catch (const std::system_error& e) {
    support::Fatal(support::ErrnoText(e.code().value()));
  }
  support::Println("Starting...");
  if (auto added = notifier->AddWatch(watchDir); !added) support::Fatal(added.error().Message());
  // Wait on a signal that nothing ever gives.
  for (;;) ::pause();
}

void volumeWatcher::watchLoop(support::InotifyNotifier& notifier) {
  while (std::optional<support::NotifierItem> item = notifier.Next()) handleItem(*item);
}

void volumeWatcher::handleItem(const support::NotifierItem& item) {
  std::visit(
      [this](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, support::Error>) {
          support::Println("error:", it.Message());
        } else if constexpr (std::is_same_v<T, support::ChangeEvent>) {
          if (!(it.Ops & support::OpCreate)) return;
          if (support::BasePath(it.Path) != "..data") return;
          support::Println("ConfigMap modified");
          runHandlers();
        } else if constexpr (std::is_same_v<T, support::QueueOverflow>) {
          // Changes were lost, a ConfigMap change perhaps among them: synchronise in full.
          support::Println("inotify event queue overflowed; resyncing");
          runHandlers();
        } else {
          static_assert(std::is_same_v<T, support::WatchEnded>);
          // Nothing is watched any more; exit so that the supervisor restarts the service.
          support::Fatal("watch on " + it.Path + " ended: the directory was deleted or unmounted");
        }
      },
      item);
}

void volumeWatcher::runHandlers() {
  for (const auto& handler : handlers) {
    if (updater::RunResult done = handler->OnModify(); done.error) support::Println("error:", done.error->Message());
  }
}
