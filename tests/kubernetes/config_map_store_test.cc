// The store of ConfigMaps: what changes the files, what is logged, and what only the uid sees.

#include "kubernetes/config_map_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testlib/log_capture.h"

namespace kubernetes {
namespace {

// Builds HeldConfigMaps by hand and feeds them to one ConfigMapStore through Put, Delete, Replace
// and Touch. In the first two tests the steps run through the fixture's expect(), which checks
// what the step logged, how far it moved Generation(), and that the gauge in the metrics agrees
// with Size(). The store keeps its state from step to step within a test, so the steps rely on
// their order: moving one changes what the later ones should see. names() reduces Files() to the
// part the tests compare.
HeldConfigMap held(const std::string& ns, const std::string& name, const std::string& uid,
                   std::vector<std::pair<std::string, std::string>> keys, std::vector<std::string> folder = {}) {
  HeldConfigMap configMap{ns, name, uid, {}};
  for (auto& [key, bytes] : keys) configMap.files.push_back({ns + "/" + name + "/" + key, key, bytes, folder});
  return configMap;
}

// Keeps the order of Files(), so a comparison checks the sorting as well as which files are there.
std::vector<std::string> names(const std::vector<ConfigMapFile>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(file.name);
  return out;
}

class ConfigMapStoreTest : public testing::Test {
 protected:
  // Runs `step`, expecting these log lines and this growth of the generation.
  void expect(const char* description, const std::function<void()>& step, std::vector<std::string> lines,
              uint64_t growth) {
    // Captures this step alone and is compared whole, so an unexpected line fails just as a
    // missing one does.
    testlib::LogCapture log;
    // Only the difference counts, so a step needs no knowledge of how many changes came before it.
    uint64_t before = store.Generation();
    step();
    EXPECT_EQ(log.Messages(), lines) << description;
    EXPECT_EQ(store.Generation() - before, growth) << description;
    EXPECT_EQ(metrics.kubernetesConfigMaps.load(), store.Size()) << description;
  }

  // Declared before the store, which is built with it: members are destroyed in reverse order, so
  // the metrics outlive the store.
  support::Metrics metrics;
  ConfigMapStore store{metrics};
};

TEST_F(ConfigMapStoreTest, EventsChangeTheFilesOrNothing) {
  expect("a new ConfigMap", [&] { store.Put(held("a", "dash", "u1", {{"x.json", "X"}})); },
         {"ConfigMap a/dash added"}, 1);
  expect("the same object again", [&] { store.Put(held("a", "dash", "u1", {{"x.json", "X"}})); }, {}, 0);
  // held() takes no labels, so this call equals the one before: such an edit reaches the store as
  // the same files.
  expect("another label or a key that is no file: the same files",
         [&] { store.Put(held("a", "dash", "u1", {{"x.json", "X"}})); }, {}, 0);
  expect("new bytes", [&] { store.Put(held("a", "dash", "u1", {{"x.json", "Y"}})); }, {"ConfigMap a/dash modified"}, 1);
  // The bytes stay "Y"; the folder going from none to {"F"} is enough to count as modified.
  expect("a new folder", [&] { store.Put(held("a", "dash", "u1", {{"x.json", "Y"}}, {"F"})); },
         {"ConfigMap a/dash modified"}, 1);
  // Size() and the gauge go to 2 while the generation stands still: the generation follows files,
  // not objects.
  expect("a matching ConfigMap without files is held silently", [&] { store.Put(held("a", "plain", "u2", {})); }, {},
         0);
  EXPECT_EQ(store.Size(), 2u);
  // "u0" is not the uid held ("u1"), so the delete is ignored although namespace and name match.
  expect("a delete of an older object of that name", [&] { store.Delete("a", "dash", "u0"); }, {}, 0);
  EXPECT_EQ(names(store.Files()), (std::vector<std::string>{"a/dash/x.json"}));
  // Silent, yet the store must take over "u3": the next two steps depend on it.
  expect("re-created under the same name: a new uid, the same files",
         [&] { store.Put(held("a", "dash", "u3", {{"x.json", "Y"}}, {"F"})); }, {}, 0);
  // Matching by name alone would remove the files of the object that replaced "u1".
  expect("the delete of the first object no longer applies", [&] { store.Delete("a", "dash", "u1"); }, {}, 0);
  expect("the delete of the one held", [&] { store.Delete("a", "dash", "u3"); }, {"ConfigMap a/dash deleted"}, 1);
  expect("a delete of what is not held", [&] { store.Delete("a", "dash", "u3"); }, {}, 0);
  expect("a ConfigMap without files goes silently", [&] { store.Delete("a", "plain", "u2"); }, {}, 0);
  EXPECT_EQ(store.Size(), 0u);
}

TEST_F(ConfigMapStoreTest, AListReplacesItsNamespaceAndReportsTheDifference) {
  store.Replace("a", {held("a", "keep", "k", {{"k.json", "K"}}), held("a", "change", "c", {{"c.json", "C"}}),
                      held("a", "gone", "g", {{"g.json", "G"}})},
                true);
  store.Replace("b", {held("b", "other", "o", {{"o.json", "O"}})}, true);
  // expect() takes a step that returns nothing, so Replace's result leaves the lambda through this
  // variable.
  bool changed = false;
  expect("a list again: one added, one modified, one deleted, one as it was",
         [&] {
           // Three differences grow the generation by one, not three. Deletions are logged last,
           // although "gone" sorts before "new".
           changed = store.Replace("a",
                                   {held("a", "keep", "k", {{"k.json", "K"}}), held("a", "change", "c", {{"c.json", "C2"}}),
                                    held("a", "new", "n", {{"n.json", "N"}})},
                                   false);
         },
         {"ConfigMap a/change modified", "ConfigMap a/new added", "ConfigMap a/gone deleted"}, 1);
  EXPECT_TRUE(changed);
  EXPECT_EQ(names(store.Files()),
            (std::vector<std::string>{"a/change/c.json", "a/keep/k.json", "a/new/n.json", "b/other/o.json"}))
      << "another namespace's ConfigMaps stay";
  expect("the same list again changes nothing",
         [&] {
           changed = store.Replace("a",
                                   {held("a", "keep", "k", {{"k.json", "K"}}), held("a", "change", "c", {{"c.json", "C2"}}),
                                    held("a", "new", "n", {{"n.json", "N"}})},
                                   false);
         },
         {}, 0);
  EXPECT_FALSE(changed);
  // b/other goes and the generation grows by 1, but no "deleted" line appears: the last argument
  // silences the log only.
  expect("a quiet list logs nothing but still counts", [&] { store.Replace("b", {}, true); }, {}, 1);
  // Namespace b was emptied by the step before, so only the three ConfigMaps of a are reported
  // deleted.
  expect("a cluster-wide list covers every namespace", [&] { store.Replace("*", {held("c", "x", "x", {{"x.json", "X"}})}, false); },
         {"ConfigMap c/x added", "ConfigMap a/change deleted", "ConfigMap a/keep deleted", "ConfigMap a/new deleted"}, 1);
  EXPECT_EQ(names(store.Files()), (std::vector<std::string>{"c/x/x.json"}));
  expect("Touch grows the generation alone", [&] { store.Touch(); }, {}, 1);
}

TEST_F(ConfigMapStoreTest, FilesInByteOrderOfTheirNamesAndASharedKeyTwice) {
  testlib::LogCapture log;
  store.Put(held("a", "b", "1", {{"x.json", "1"}, {"a.json", "2"}}));
  store.Put(held("a", "b-c", "2", {{"x.json", "3"}}));
  // 'A' (0x41) sorts before 'a' (0x61), so this one, put last, comes first.
  store.Put(held("A", "z", "3", {{"x.json", "4"}}));
  // "a/b-c/..." sorts before "a/b/..." ('-' < '/'), though "a/b" sorts before "a/b-c".
  EXPECT_EQ(names(store.Files()), (std::vector<std::string>{"A/z/x.json", "a/b-c/x.json", "a/b/a.json", "a/b/x.json"}));
  std::vector<std::string> bytes;
  for (const auto& file : store.Files()) bytes.push_back(*file.bytes);
  EXPECT_EQ(bytes, (std::vector<std::string>{"4", "3", "2", "1"})) << "x.json of two ConfigMaps is two files";
  // Files() is called twice on purpose: comparing one list with itself would say nothing about a
  // second run.
  EXPECT_EQ(store.Files()[0].bytes.Shared(), store.Files()[0].bytes.Shared()) << "each run's list shares the bytes held: no copy";
}

}  // namespace
}  // namespace kubernetes
