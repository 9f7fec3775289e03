#include "updater/stored_view.h"

#include <malloc.h>

#include <algorithm>

#include "support/logger.h"

namespace updater {
namespace {

// Far more pages than any server holds: a server that never ends its list is stopped here.
constexpr size_t kMaxPages = 100000;

void fallBack(const std::string& why) { support::Println("reading the stored dashboards by uid: " + why); }

}  // namespace

bool ServerView::listOffered() {
  if (!offered) {
    auto group = client.Group();
    if (!group) {
      fallBack(group.error().Message());
      return false;  // asked again at the next run
    }
    offered = group->has_value() && (*group)->Offers(grafana::kStoredVersion);
    if (*offered) {
      ns = options.serverNamespace;
      if (ns.empty()) {
        auto named = client.ClientNamespace();
        if (named && !named->empty()) ns = std::move(*named);
      }
      if (ns.empty()) ns = options.orgId.empty() || options.orgId == "1" ? "default" : "org-" + options.orgId;
    }
  }
  return *offered;
}

bool ServerView::list(bool metadataOnly) {
  grafana::ListQuery query{.ns = ns, .limit = options.listLimit, .continueToken = "", .metadataOnly = metadataOnly};
  size_t keptBytes = 0;
  for (size_t page = 1;; ++page) {
    if (page > kMaxPages) {
      fallBack("the list did not end after " + std::to_string(kMaxPages) + " pages");
      return false;
    }
    auto answer = client.ListDashboards(query);
    if (!answer) {
      fallBack(answer.error().Message());
      return false;
    }
    if (answer->refusal) {
      // A server that cannot give metadata alone gives the full list.
      if (query.metadataOnly && page == 1 && answer->refusal->Status == 406) {
        query.metadataOnly = false;
        page = 0;
        continue;
      }
      fallBack(answer->refusal->Message);
      return false;
    }
    for (grafana::ListedDashboard& listed : answer->page.items) {
      Item item{{listed.generation, std::move(listed.folderUid)}, std::nullopt};
      if (listed.model && !listed.converted && keptBytes + listed.model->size() <= options.keptBodyBytes) {
        keptBytes += listed.model->size();
        item.model = std::move(listed.model);
        heldBodies = true;
      } else {
        bodiesMissing = true;
      }
      items.insert_or_assign(listed.uid, std::move(item));
    }
    if (answer->page.continueToken.empty()) return true;
    if (answer->page.continueToken == query.continueToken) {
      fallBack("the list's next page is the same page again");
      return false;
    }
    query.continueToken = std::move(answer->page.continueToken);
  }
}

void ServerView::Begin(size_t remembered, size_t files) {
  End();
  // Bodies only where a remembered pair may differ: worth it once most are remembered.
  if (options.list && files > 0 && listOffered()) listed = list(remembered > 0 && 2 * remembered >= files);
}

bool ServerView::WantsPlan() const { return options.concurrency > 1 && (!listed || bodiesMissing); }

void ServerView::Plan(const std::vector<PlannedRead>& given) {
  plan = given;
  for (size_t i = 0; i < plan.size(); ++i) planned.emplace(plan[i].uid, i);
  readAhead();
}

bool ServerView::needsRead(const PlannedRead& read) const {
  auto it = items.find(read.uid);
  if (it == items.end()) return !listed;
  return !it->second.model && read.rememberedGeneration != it->second.meta.generation;
}

void ServerView::readAhead() {
  if (options.concurrency <= 1) return;
  while (inFlight.size() < options.concurrency && cursor < plan.size()) {
    const PlannedRead& read = plan[cursor++];
    if (planned.at(read.uid) + 1 != cursor || !needsRead(read)) continue;  // a repeated uid, or no read
    client.ReadAhead(read.uid);
    inFlight.push_back(read.uid);
  }
}

std::optional<ListedMeta> ServerView::Listed(const std::string& uid) {
  auto it = items.find(uid);
  if (it == items.end()) return std::nullopt;
  return it->second.meta;
}

support::Expected<grafana::StoredDashboard> ServerView::Stored(const std::string& uid) {
  auto place = planned.find(uid);
  if (place != planned.end()) {
    // The run has moved past the reads before this one: they will not be asked for.
    while (!inFlight.empty() && planned.at(inFlight.front()) < place->second) {
      client.DropReadAhead(inFlight.front());
      inFlight.pop_front();
    }
    cursor = std::max(cursor, place->second + 1);
  }
  auto it = items.find(uid);
  if (it != items.end() && it->second.model) {
    grafana::StoredDashboard stored;
    stored.Answer = std::move(*it->second.model);
    it->second.model.reset();
    stored.ModelSize = stored.Answer.size();
    stored.FolderUid = it->second.meta.folderUid;
    readAhead();
    return stored;
  }
  if (it == items.end() && listed) {
    return grafana::StoredDashboard{grafana::Refusal{404, "not in the server's list"}};
  }
  std::erase(inFlight, uid);
  auto stored = client.GetDashboard(uid);
  readAhead();
  return stored;
}

void ServerView::End() {
  if (!inFlight.empty()) client.DropReadsAhead();
  inFlight.clear();
  items.clear();
  // The list's bodies came in pages of up to megabytes each: their memory goes back to the
  // system rather than staying with the allocator until the next such run.
  if (heldBodies) malloc_trim(0);
  heldBodies = false;
  listed = false;
  bodiesMissing = false;
  plan.clear();
  planned.clear();
  cursor = 0;
}

}  // namespace updater
