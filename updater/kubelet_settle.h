#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace updater {

// How long and how often WaitForKubeletLinks looks again.
struct LinkWait {
  std::chrono::milliseconds interval{15};
  std::chrono::milliseconds limit{2000};
  // Sleeps between two looks; tests count or drive the looks through it.
  std::function<void(std::chrono::milliseconds)> pause;
};

// The kubelet switches "..data" to a new directory first and only then adds the visible links of
// new keys ("NAME -> ..data/NAME") and removes those of dropped keys. When the directory part of
// `glob` holds a "..data" that is (or links to) a directory, this waits, looking again every
// interval and at most `limit` in all, while a name in "..data/" that matches the name part of
// `glob` has no visible entry yet, or a visible matching entry links to "..data/NAME" whose
// target is gone. Gives the number of pauses taken: 0 when nothing was owed.
int WaitForKubeletLinks(std::string_view glob, const LinkWait& wait = {});

}  // namespace updater
